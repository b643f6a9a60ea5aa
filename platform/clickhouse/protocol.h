#pragma once

// Numbers of the native protocol, each named once.

#include <cstdint>

namespace clickhouse {

namespace server_packet {
inline constexpr std::uint64_t hello = 0;
inline constexpr std::uint64_t data = 1;
inline constexpr std::uint64_t exception = 2;
inline constexpr std::uint64_t progress = 3;
inline constexpr std::uint64_t pong = 4;
inline constexpr std::uint64_t endOfStream = 5;
inline constexpr std::uint64_t profileInfo = 6;
inline constexpr std::uint64_t totals = 7;
inline constexpr std::uint64_t extremes = 8;
inline constexpr std::uint64_t tablesStatusResponse = 9;
inline constexpr std::uint64_t log = 10;
inline constexpr std::uint64_t tableColumns = 11;
inline constexpr std::uint64_t partUuids = 12;
inline constexpr std::uint64_t readTaskRequest = 13;
inline constexpr std::uint64_t profileEvents = 14;
}  // namespace server_packet

namespace client_packet {
inline constexpr std::uint64_t hello = 0;
inline constexpr std::uint64_t query = 1;
inline constexpr std::uint64_t data = 2;
inline constexpr std::uint64_t cancel = 3;
inline constexpr std::uint64_t ping = 4;
}  // namespace client_packet

// The client's version and the protocol revision it declares. Never declare more than
// this: later revisions change encodings the client does not speak.
inline constexpr std::uint64_t clientVersionMajor = 2;
inline constexpr std::uint64_t clientVersionMinor = 36;
inline constexpr std::uint64_t clientVersionPatch = 0;
inline constexpr std::uint64_t clientRevision = 54460;

// The oldest server revision the client talks to.
inline constexpr std::uint64_t minimumServerRevision = 54032;

// Revisions from which a field is on the wire ("minimum revision with ...").
namespace revision {
inline constexpr std::uint64_t withServerTimeZone = 54058;
inline constexpr std::uint64_t withQuotaKeyInClientInfo = 54060;
inline constexpr std::uint64_t withServerDisplayName = 54372;
inline constexpr std::uint64_t withVersionPatch = 54401;
inline constexpr std::uint64_t withLowCardinalityType = 54405;
inline constexpr std::uint64_t withServerLogs = 54406;
inline constexpr std::uint64_t withTableColumns = 54410;
inline constexpr std::uint64_t withWrittenInProgress = 54420;
inline constexpr std::uint64_t withInterserverSecret = 54441;
inline constexpr std::uint64_t withOpenTelemetry = 54442;
inline constexpr std::uint64_t withDistributedDepth = 54448;
inline constexpr std::uint64_t withQueryStartTime = 54449;
inline constexpr std::uint64_t withIncrementalProfileEvents = 54451;
inline constexpr std::uint64_t withParallelReplicas = 54453;
inline constexpr std::uint64_t withCustomSerialization = 54454;
inline constexpr std::uint64_t withProfileEventsInInsert = 54456;
inline constexpr std::uint64_t withAddendum = 54458;
inline constexpr std::uint64_t withParameters = 54459;
inline constexpr std::uint64_t withElapsedInProgress = 54460;
}  // namespace revision

// Query stage and other single values of the Query packet.
inline constexpr std::uint64_t stageComplete = 2;
inline constexpr std::uint64_t compressionOff = 0;
inline constexpr std::uint8_t queryKindInitial = 1;
inline constexpr std::uint8_t interfaceTcp = 1;

}  // namespace clickhouse
