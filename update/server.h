// The update server exchange: the request values from the command line, the signed form request, and
// the answer records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tool/json.h"

namespace update {

// Digests of the update package as the server names them, and the publisher's signature of it.
struct FileHash {
  std::string FileName;
  std::string Md5;
  std::string Sha1;
  std::string Ed25519 = {};  // base64 of the 64-byte Ed25519 signature of the package's bytes; may be absent
  static const tool::JsonFieldList<FileHash>& JsonFields();
};

// The server's description of a new version; also the JSON answer of the check commands, whose ten
// keys come out in the order declared here ("file_hash" with "ed25519" last, and only when the server
// named one).
struct VersionData {
  std::string NewId;
  std::string NewAppId;
  std::string NewVersion;
  std::string NewVersionId;
  std::string NewDescription;
  std::string NewMemo;
  std::string DeltaFileList;
  std::string DownUrl;
  ::update::FileHash FileHash;
  std::string TempFile;  // the local package path after "checkupdatedown"
  static const tool::JsonFieldList<VersionData>& JsonFields();
};

// The whole answer of the update server.
struct VersionRet {
  std::int64_t Code = 0;  // 200: a newer version exists (together with a non-empty Data.NewId)
  std::string Msg;
  VersionData Data;
  static const tool::JsonFieldList<VersionRet>& JsonFields();
};

// The values a check command takes from its command line.
struct RequestValues {
  std::string appCode;
  std::string version;
  std::string api;     // "/api/" followed by the API id
  std::string secret;  // only mixed into the signature; never sent, logged or printed
};

// Number of command-line elements a check command needs: program, command and four values.
inline constexpr size_t kCheckArgs = 6;

// The request values from a check command's command line (arguments 2 to 5; later ones are ignored).
// Requires args.size() >= kCheckArgs.
RequestValues RequestFromArgs(const std::vector<std::string>& args);

// The signature of `param`: keys in ascending byte order as "key=value&" (raw, not URL-encoded), every
// trailing "&" removed, `secret` appended, then the MD5 of it as 32 lowercase hexadecimal characters.
std::string signParam(const std::map<std::string, std::string>& param, std::string_view secret);

// Asks the update server at settings::UpdateBaseUrl() + values.api, by a signed form POST within 5 s,
// whether a newer version exists. Returns the decoded answer; every field is empty (Code 0) when the
// exchange failed or the answer is not JSON. Never fails otherwise.
VersionRet checkUpdate(const RequestValues& values);

}  // namespace update
