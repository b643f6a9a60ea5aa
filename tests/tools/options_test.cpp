/*
 * Checks how command line arguments and environment variables become the front's options, and how
 * a host and port text is split. Invocation feeds ParseArguments from a map instead of the process
 * environment, so the cases do not depend on the machine or on each other.
 */
#include "tools/clickhouse-front/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace front {
namespace {

struct Invocation {
    std::vector<std::string_view> args;
    std::map<std::string, std::string> env;

    boost::system::result<Arguments, std::string> parse() const {
        // The lookup behaves like getenv: null for an unset name, otherwise a pointer into `env`,
        // which outlives the call.
        return ParseArguments(args, [this](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    }
};

TEST(ParseArguments, DefaultsAreTheDevelopmentSetup) {
    auto parsed = Invocation{}.parse();
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->options.listen, "localhost:9440");
    EXPECT_EQ(parsed->options.upstream, "127.0.0.1:9000");
    EXPECT_EQ(parsed->options.certFile, "build/clickhouse/tls/server.crt");
    EXPECT_EQ(parsed->options.keyFile, "build/clickhouse/tls/server.key");
}

TEST(ParseArguments, FlagsWinOverTheEnvironmentWhichWinsOverDefaults) {
    // Each source wins somewhere: --listen and --key beat their variables, the upstream comes from
    // its own variable, and the certificate path is built from CLICKHOUSE_DIR as /d plus
    // /tls/server.crt.
    Invocation run{{"--listen", "127.0.0.1:19440", "--key=/k.pem"},
            {{"CLICKHOUSE_FRONT_LISTEN", "[::1]:1"}, {"CLICKHOUSE_DIR", "/d"}, {"CLICKHOUSE_FRONT_UPSTREAM", "h:9"},
             {"CLICKHOUSE_FRONT_KEY", "/env.key"}}};
    auto parsed = run.parse();
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->options.listen, "127.0.0.1:19440");
    EXPECT_EQ(parsed->options.upstream, "h:9");
    EXPECT_EQ(parsed->options.certFile, "/d/tls/server.crt");
    EXPECT_EQ(parsed->options.keyFile, "/k.pem");
}

TEST(ParseArguments, RefusesWhatItCannotUse) {
    // Each list holds one fault, such as a flag without its value, a port above 65535 or a thread
    // count of zero.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--listen"}, {"--listen", "nohost"}, {"--listen", "h:99999"}, {"--upstream", ":9000"},
        {"--threads", "0"}, {"--threads", "two"}, {"--bogus"},
    };
    for (const auto& args : cases) {
        auto parsed = Invocation{args, {}}.parse();
        EXPECT_FALSE(parsed) << args.front() << (args.size() > 1 ? args[1] : "");
    }
}

TEST(SplitHostPort, TakesTheTextBeforeTheLastColonAsHost) {
    // The last colon splits off 9440, and the host loses its brackets. "[]:1" is refused, as
    // nothing is left between them.
    EXPECT_EQ(SplitHostPort("[::1]:9440")->host, "::1");
    EXPECT_EQ(SplitHostPort("localhost:9440")->port, "9440");
    EXPECT_FALSE(SplitHostPort("[]:1").has_value());
}

}  // namespace
}  // namespace front
