/*
 * Decodes and encodes the packet bodies shared by all exchanges, and checks time-zone names that a
 * server reports. The exception, progress and hello readers fill a local value and assign it to
 * the caller's only after the whole body has been read, so an attempt that runs out of bytes
 * leaves the output untouched and can be repeated from the packet's start. The client's name is
 * built once and reused by the hello and by later statements.
 */
#include "platform/clickhouse/packets.h"

#include "platform/clickhouse/protocol.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <array>
#include <cstring>
#include <fstream>

namespace clickhouse {

namespace {

// Longest zone name taken from a server; real ones are well below it.
constexpr std::size_t maxTimeZoneNameLength = 255;
// Every compiled zone file of the database starts with this.
constexpr std::string_view timeZoneFileMagic = "TZif";

constexpr std::string_view whiteSpace = " \t\n\r\f\v";

bool readExceptionRecord(WireReader& reader, ServerException& out, std::uint8_t& hasNested) {
    std::string_view name;
    std::string_view message;
    std::string_view stackTrace;
    reader.Fixed(out.code);
    reader.StringView(name);
    reader.StringView(message);
    reader.StringView(stackTrace);
    reader.Fixed(hasNested);
    if (!reader.ok()) return false;
    // The flag is judged only after ok(), when it has really been read. Marking the reader
    // malformed makes the receive loop close the connection instead of waiting for more bytes.
    if (hasNested > 1) return reader.Malformed();
    out.name.assign(name);
    out.message = CleanExceptionMessage(name, message);
    out.stackTrace.assign(stackTrace);
    return true;
}

// Explicit ranges keep the answer independent of the locale and well defined for negative char
// values.
bool timeZoneCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '.';
}

// Components of letters, digits and "_-+.", separated by single slashes; no empty,
// "." or ".." component, so the name cannot leave the database directory.
bool wellFormedTimeZoneName(std::string_view name) {
    if (name.empty() || name.size() > maxTimeZoneNameLength) return false;
    std::size_t start = 0;
    // The bound includes the name's size so that a trailing slash is caught: in "Europe/" the
    // second pass starts at 7, equal to the size, and finds an empty part. For "Europe/Paris"
    // start goes from 0 to 7 to 13, past the size of 12, and the loop ends.
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            if (!timeZoneCharacter(c)) return false;
        }
        start = slash + 1;
    }
    return true;
}

std::string buildClientName() {
#if defined(__clang__)
    // Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
    // g++.
    const std::string compiler = fmt::format("clang++ {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
    const std::string compiler = fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    const std::string compiler = "c++";
#endif
#if defined(_GLIBCXX_RELEASE)
    const std::string runtime = fmt::format(", libstdc++ {}", _GLIBCXX_RELEASE);
#elif defined(_LIBCPP_VERSION)
    const std::string runtime = fmt::format(", libc++ {}", _LIBCPP_VERSION);
#else
    // The other branches carry their own leading comma, so an empty runtime leaves no stray
    // separator in the parentheses.
    const std::string runtime;
#endif
    std::string os = "unknown";
    struct utsname names {};
    if (::uname(&names) == 0) os = names.sysname;
    return fmt::format("quorvane-native {}.{}.{} ({}{}; {})", clientVersionMajor, clientVersionMinor,
                       clientVersionPatch, compiler, runtime, os);
}

}  // namespace

std::string CleanExceptionMessage(std::string_view name, std::string_view message) {
    // The size test keeps the index of the colon in range. With the name "DB::Exception", the
    // message "DB::Exception: No table " ends up as "No table"; without a colon right after the
    // name, the prefix stays.
    if (message.size() > name.size() && message.substr(0, name.size()) == name && message[name.size()] == ':') {
        message.remove_prefix(name.size() + 1);
    }
    const std::size_t first = message.find_first_not_of(whiteSpace);
    // A message of white space alone has no first character to keep; going on with npos would make
    // substr throw.
    if (first == std::string_view::npos) return {};
    const std::size_t last = message.find_last_not_of(whiteSpace);
    return std::string(message.substr(first, last - first + 1));
}

bool ReadServerException(WireReader& reader, ServerException& out) {
    ServerException first;
    std::uint8_t hasNested = 0;
    if (!readExceptionRecord(reader, first, hasNested)) return false;
    // Each record's flag says whether another follows, and the chain is flattened into the first
    // one's list: flags 1, 1, 0 give a first record with two nested entries.
    while (hasNested == 1) {
        ServerException nested;
        if (!readExceptionRecord(reader, nested, hasNested)) return false;
        first.nested.push_back(std::move(nested));
    }
    out = std::move(first);
    return true;
}

// Fields the revision lacks stay 0. At revision 54450 five numbers are read and elapsedNs is left
// alone.
bool ReadProgress(WireReader& reader, std::uint64_t revision, Progress& out) {
    Progress p;
    reader.VarUInt(p.rows);
    reader.VarUInt(p.bytes);
    reader.VarUInt(p.totalRows);
    if (revision >= revision::withWrittenInProgress) {
        reader.VarUInt(p.writtenRows);
        reader.VarUInt(p.writtenBytes);
    }
    if (revision >= revision::withElapsedInProgress) {
        reader.VarUInt(p.elapsedNs);
    }
    if (!reader.ok()) return false;
    out = p;
    return true;
}

bool ReadNameAndVersion(WireReader& reader, std::string& name, std::uint64_t& major, std::uint64_t& minor,
                        std::uint64_t& revision) {
    reader.String(name);
    reader.VarUInt(major);
    reader.VarUInt(minor);
    reader.VarUInt(revision);
    return reader.ok();
}

void WriteNameAndVersion(WireWriter& writer, std::string_view name, std::uint64_t major, std::uint64_t minor,
                         std::uint64_t revision) {
    writer.String(name);
    writer.VarUInt(major);
    writer.VarUInt(minor);
    writer.VarUInt(revision);
}

bool ReadServerHello(WireReader& reader, ServerInfo& out) {
    ServerInfo info;
    // The gates below depend on the revision read here, so a failed read must return before they
    // are tested.
    if (!ReadNameAndVersion(reader, info.name, info.versionMajor, info.versionMinor, info.revision)) return false;
    if (info.revision >= revision::withServerTimeZone) reader.String(info.timeZone);
    if (info.revision >= revision::withServerDisplayName) reader.String(info.displayName);
    if (info.revision >= revision::withVersionPatch) {
        reader.VarUInt(info.versionPatch);
    } else {
        info.versionPatch = info.revision;
    }
    if (!reader.ok()) return false;
    out = std::move(info);
    return true;
}

// Nothing here is gated: the server's revision is not a parameter, and the packet carries
// clientRevision as the client's own declaration.
void WriteClientHello(WireWriter& writer, std::string_view database, std::string_view user,
                      std::string_view password) {
    writer.VarUInt(client_packet::hello);
    WriteNameAndVersion(writer, ClientName(), clientVersionMajor, clientVersionMinor, clientRevision);
    writer.String(database);
    writer.String(user);
    writer.String(password);
}

const std::string& ClientName() {
    // Initialised on the first call, which the language makes safe between threads; callers may
    // hold the reference until the program's static objects are destroyed.
    static const std::string name = buildClientName();
    return name;
}

bool IsKnownTimeZone(std::string_view name, const std::string& databaseDir) {
    if (!wellFormedTimeZoneName(name)) return false;
    std::string path = databaseDir;
    path += '/';
    path += name;
    struct stat st {};
    // stat follows symbolic links, so a zone that is a link to a regular file is accepted, while a
    // directory such as "Europe" is refused before anything is opened.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream file(path, std::ios::binary);
    std::array<char, timeZoneFileMagic.size()> head{};
    // A file shorter than the four magic bytes fails this read. The array has no terminator, which
    // is why the comparison below passes its length.
    if (!file.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
    return std::string_view(head.data(), head.size()) == timeZoneFileMagic;
}

}  // namespace clickhouse
