#include "app/config.hpp"

#include "base/utf8.hpp"
#include "base/version.hpp"

#include <fmt/format.h>

namespace oskrel {

Config read_config(int argc, const char* const* argv, const char* health_env) {
    Config config;
    if (argc > 1) config.listen_addr = argv[1];
    if (argc > 2) config.cert_path = argv[2];
    if (argc > 3) config.key_path = argv[3];
    if (health_env != nullptr && is_valid_utf8(health_env)) config.health_addr = health_env;
    return config;
}

Action requested_action(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") return Action::help;
        if (arg == "--version") return Action::version;
    }
    return Action::serve;
}

std::string usage_text(std::string_view program) {
    return fmt::format(
        "Usage: {0} [LISTEN_ADDR [CERT_PEM KEY_PEM]]\n"
        "       {0} --help | --version\n"
        "\n"
        "WebSocket pairing relay: an Agent registers a routing key, an App connects\n"
        "with the same key, and the relay carries their traffic between them.\n"
        "\n"
        "Arguments:\n"
        "  LISTEN_ADDR  IP:port, [IPv6]:port or host:port to serve on (default {1})\n"
        "  CERT_PEM     certificate chain, leaf first (PEM)\n"
        "  KEY_PEM      private key (PEM); with both files the relay serves TLS\n"
        "\n"
        "Environment:\n"
        "  {2}  health/metrics endpoint address (default {3})\n"
        "  RELAY_LOG          log filter, e.g. info, debug, warn,oskrel_relay=debug (default info)\n"
        "  RELAY_LOG_STYLE    colours: always, never or auto (default auto)\n"
        "  RELAY_LOG_FORMAT   json for one JSON object per log line (default text)\n"
        "\n"
        "Signals:\n"
        "  SIGHUP             reload the certificate and key from the same paths;\n"
        "                     on failure the previous ones stay in service\n"
        "  SIGTERM, SIGINT    end the process\n",
        program, DEFAULT_LISTEN_ADDR, HEALTH_ADDR_VAR, DEFAULT_HEALTH_ADDR);
}

std::string version_text() { return fmt::format("oskrel-relay {}", relay_version()); }

}  // namespace oskrel
