#include "app/config.hpp"

#include "base/utf8.hpp"

namespace oskrel {

Config read_config(int argc, const char* const* argv, const char* health_env) {
    Config config;
    if (argc > 1) config.listen_addr = argv[1];
    if (argc > 2) config.cert_path = argv[2];
    if (argc > 3) config.key_path = argv[3];
    if (health_env != nullptr && is_valid_utf8(health_env)) config.health_addr = health_env;
    return config;
}

}  // namespace oskrel
