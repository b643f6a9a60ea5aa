#include "platform/http/sniff.h"

#include <algorithm>
#include <cstddef>

namespace http {
namespace {

// Only this much of a body is looked at.
constexpr std::size_t kSniffLength = 512;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

struct signature {
    std::string_view prefix;
    std::string_view type;
};

// Exact byte prefixes, looked for at the very start of the body.
constexpr signature kExact[] = {
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", kText},
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
    {std::string_view("PK\x03\x04", 4), "application/zip"},
    {std::string_view("\x1A\x45\xDF\xA3", 4), "video/webm"},
    {"OggS", "application/ogg"},
};

// Markup that starts, after white space, with one of these tags (case not counting),
// followed by a space or '>'.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
    "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

bool isWhiteSpace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// Bytes that never occur in text.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool startsWithTag(std::string_view text, std::string_view tag) {
    if (text.size() <= tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (upper(text[i]) != tag[i]) return false;
    }
    const char next = text[tag.size()];
    return next == ' ' || next == '>';
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
    body = body.substr(0, std::min(body.size(), kSniffLength));
    for (const auto& s : kExact) {
        if (body.substr(0, s.prefix.size()) == s.prefix) return s.type;
    }
    std::size_t start = 0;
    while (start < body.size() && isWhiteSpace(static_cast<unsigned char>(body[start]))) ++start;
    const auto text = body.substr(start);
    for (auto tag : kHtmlTags) {
        if (startsWithTag(text, tag)) return kHtml;
    }
    if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    for (char c : body) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return kBinary;
    }
    return kText;
}

}  // namespace http
