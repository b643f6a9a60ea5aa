#include "platform/http/stack_text.h"

#include <cstdlib>
#include <cstring>

#include <execinfo.h>

namespace http {
namespace {

constexpr int kMaxFrames = 128;

}  // namespace

std::string StackText(std::size_t limit) {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    std::string text;
    char** symbols = ::backtrace_symbols(frames, count);
    if (symbols == nullptr) return text;
    for (int i = 0; i < count; ++i) {
        const std::size_t len = std::strlen(symbols[i]);
        if (text.size() + len + 1 > limit) break;
        text.append(symbols[i], len);
        text += '\n';
    }
    std::free(symbols);
    return text;
}

}  // namespace http
