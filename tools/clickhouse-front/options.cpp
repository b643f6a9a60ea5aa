/*
 * Turns the command line and the environment into checked options. Parsing goes in two passes: the
 * arguments first fill a local table of flags, then each option takes its flag's value, its
 * variable's value or its default. The numbers and addresses are checked only after that, so a bad
 * value is reported the same way wherever it came from.
 */
#include "tools/clickhouse-front/options.h"

#include <fmt/format.h>

#include <charconv>

namespace front {

namespace {

struct Flag {
    std::string_view name;
    // The environment variable looked up when the flag was not given.
    const char* variable;
    std::optional<std::string> value;
};

// The whole text must be a decimal number: an empty port, '80x' and '+80' all fail, and so does
// 65536. Port 0 passes.
bool validPort(std::string_view port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

std::optional<HostPort> SplitHostPort(std::string_view address) {
    std::optional<HostPort> split = clickhouse::SplitHostPort(address);
    if (split && !validPort(split->port)) return std::nullopt;
    return split;
}

boost::system::result<Arguments, std::string> ParseArguments(std::span<const std::string_view> args,
                                                             const std::function<const char*(const char*)>& env) {
    // The order matters: value() below picks entries by their index, so a new flag belongs at the
    // end or the indexes must change with it.
    Flag flags[] = {
        {"--listen", "CLICKHOUSE_FRONT_LISTEN", {}}, {"--upstream", "CLICKHOUSE_FRONT_UPSTREAM", {}},
        {"--dir", "CLICKHOUSE_DIR", {}},             {"--cert", "CLICKHOUSE_FRONT_CERT", {}},
        {"--key", "CLICKHOUSE_FRONT_KEY", {}},       {"--threads", "CLICKHOUSE_FRONT_THREADS", {}},
    };
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Help wins at once, with no look at later arguments or the environment; a bad
            // argument before it is still an error.
            parsed.help = true;
            return parsed;
        }
        std::optional<std::string_view> inlineValue;
        // Only the first '=' splits, so a value may contain more of them. '--cert=' gives an empty
        // value, which still counts as given.
        if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        Flag* flag = nullptr;
        for (Flag& f : flags) {
            if (f.name == arg) flag = &f;
        }
        if (flag == nullptr) return fmt::format("unknown argument '{}' (see --help)", args[i]);
        if (inlineValue) {
            // A repeated flag overwrites its earlier value, so the last one counts.
            flag->value = std::string(*inlineValue);
        } else if (i + 1 < args.size()) {
            // Whatever comes next is the value, even if it looks like a flag; the increment keeps
            // the loop from reading it again.
            flag->value = std::string(args[++i]);
        } else {
            return fmt::format("{} needs a value", flag->name);
        }
    }
    auto value = [&](std::size_t index) -> std::optional<std::string> {
        if (flags[index].value) return flags[index].value;
        // A variable set to nothing counts as unset.
        if (const char* text = env(flags[index].variable); text != nullptr && *text != '\0') return std::string(text);
        return std::nullopt;
    };
    Options& options = parsed.options;
    if (auto v = value(0)) options.listen = *v;
    if (auto v = value(1)) options.upstream = *v;
    // Resolved before the two files because it feeds their defaults: '--dir /x' alone gives
    // /x/tls/server.crt and /x/tls/server.key.
    const std::string dir = value(2).value_or(std::string(defaultDir));
    options.certFile = value(3).value_or(dir + "/tls/server.crt");
    options.keyFile = value(4).value_or(dir + "/tls/server.key");
    if (auto v = value(5)) {
        unsigned threads = 0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), threads);
        if (ec != std::errc() || end != v->data() + v->size() || threads == 0 || threads > 256) {
            return fmt::format("--threads takes a count from 1 to 256, not '{}'", *v);
        }
        options.threads = threads;
    }
    if (!SplitHostPort(options.listen)) return fmt::format("--listen takes HOST:PORT, not '{}'", options.listen);
    if (!SplitHostPort(options.upstream)) return fmt::format("--upstream takes HOST:PORT, not '{}'", options.upstream);
    return parsed;
}

std::string Usage() {
    // The listed thread count and the tls paths are plain text, unlike the three defaults passed
    // in, so they must be kept in step with Options and ParseArguments() by hand.
    return fmt::format(
        "usage: clickhouse-front [--listen HOST:PORT] [--upstream HOST:PORT] [--dir DIR]\n"
        "                        [--cert FILE] [--key FILE] [--threads N]\n"
        "Serves the native protocol over TLS as a current ClickHouse server does and stores\n"
        "inserts through the real server's plain native port.\n"
        "  --listen    where to listen (CLICKHOUSE_FRONT_LISTEN, default {})\n"
        "  --upstream  the real server's plain native port (CLICKHOUSE_FRONT_UPSTREAM, default {})\n"
        "  --dir       the development server's directory (CLICKHOUSE_DIR, default {})\n"
        "  --cert      certificate chain, PEM (CLICKHOUSE_FRONT_CERT, default DIR/tls/server.crt)\n"
        "  --key       private key, PEM (CLICKHOUSE_FRONT_KEY, default DIR/tls/server.key)\n"
        "  --threads   I/O threads (CLICKHOUSE_FRONT_THREADS, default 2)\n",
        defaultListen, defaultUpstream, defaultDir);
}

}  // namespace front
