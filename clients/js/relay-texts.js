// What the relay carries to the peer and what it drops or refuses, decided
// here before sending, so that the relay never has to drop or close.

/** The relay refuses frames above this many payload bytes (and closes the connection). */
export const MAX_FRAME_BYTES = 16 * 1024 * 1024;

/** The relay treats texts nested deeper than this as not JSON, and drops them. */
export const MAX_JSON_DEPTH = 128;

/** Only texts whose "type" starts with this are carried to the peer. */
export const RELAYED_TYPE_PREFIX = 'p2p_';

/** UTF-8 length of a JS string as WebSocket encodes it (a lone surrogate becomes U+FFFD). */
export function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length &&
             (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
}

/** Deepest nesting of arrays and objects in a text already known to be valid JSON. */
function jsonDepth(text) {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{' || c === '[') deepest = Math.max(deepest, ++depth);
    else if (c === '}' || c === ']') depth--;
  }
  return deepest;
}

// JSON.parse accepts escapes that name half of a surrogate pair; the relay's
// parser does not, and drops such texts.
const LONE_SURROGATE_ESCAPE =
  /\\u[dD][89abAB][0-9a-fA-F]{2}(?!\\u[dD][c-fC-F][0-9a-fA-F]{2})|(?<!\\u[dD][89abAB][0-9a-fA-F]{2})\\u[dD][c-fC-F][0-9a-fA-F]{2}/;

/**
 * Why the relay would drop `text` instead of carrying it to the peer, or
 * null when it carries it. Mirrors the relay's own classification.
 */
export function whyNotRelayed(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return 'not JSON';
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return 'not a JSON object';
  if (typeof value.type !== 'string') return 'no string "type"';
  if (!value.type.startsWith(RELAYED_TYPE_PREFIX)) return `"type" does not start with "${RELAYED_TYPE_PREFIX}"`;
  if (jsonDepth(text) > MAX_JSON_DEPTH) return `nested deeper than ${MAX_JSON_DEPTH}`;
  if (hasUnpairedSurrogateEscape(text)) return 'an escape names half a surrogate pair';
  return null;
}

function hasUnpairedSurrogateEscape(text) {
  // Cheap exit: the pattern is only worth running when an escape is present at all.
  return text.includes('\\u') && stringsOf(text).some((s) => LONE_SURROGATE_ESCAPE.test(s));
}

/** The raw string literals of a JSON text, quotes left off, escapes left in. */
function stringsOf(text) {
  const out = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== '"') continue;
    let j = i + 1;
    while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
    out.push(text.slice(i + 1, j));
    i = j;
  }
  return out;
}

/** Payload bytes of what `sendBinary` takes. */
export function byteLengthOf(data) {
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return data.byteLength;
  if (typeof Blob !== 'undefined' && data instanceof Blob) return data.size;
  throw new TypeError('binary data must be an ArrayBuffer, a typed array, a DataView or a Blob');
}

