#include "update/server.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tool/digest.h"
#include "tool/http.h"
#include "tool/log.h"
#include "tool/net_failure.h"
#include "tool/settings.h"

namespace update {

const tool::JsonFieldList<FileHash>& FileHash::JsonFields() {
  static const tool::JsonFieldList<FileHash> kFields{
      tool::JsonField<&FileHash::FileName>("file_name"),
      tool::JsonField<&FileHash::Md5>("md5"),
      tool::JsonField<&FileHash::Sha1>("sha1"),
      tool::JsonField<&FileHash::Ed25519>("ed25519"),
  };
  return kFields;
}

namespace {

// "file_hash" of an answer line: as the server sent it, where a server that signs nothing gets no
// "ed25519" key, so its answer lines stay as they always were.
tool::JsonFieldOf<VersionData> FileHashField() {
  tool::JsonFieldOf<VersionData> field = tool::JsonField<&VersionData::FileHash>("file_hash");
  field.def.write = [](const void* record, std::string& out) {
    const FileHash& hash = static_cast<const VersionData*>(record)->FileHash;
    if (!hash.Ed25519.empty()) return tool::AppendJsonRecord(hash, out);
    static const tool::JsonFieldList<FileHash> kUnsigned{
        tool::JsonField<&FileHash::FileName>("file_name"),
        tool::JsonField<&FileHash::Md5>("md5"),
        tool::JsonField<&FileHash::Sha1>("sha1"),
    };
    return tool::json_internal::WriteObject(kUnsigned, &hash, out);
  };
  return field;
}

}  // namespace

const tool::JsonFieldList<VersionData>& VersionData::JsonFields() {
  static const tool::JsonFieldList<VersionData> kFields{
      tool::JsonField<&VersionData::NewId>("new_id"),
      tool::JsonField<&VersionData::NewAppId>("new_app_id"),
      tool::JsonField<&VersionData::NewVersion>("new_version"),
      tool::JsonField<&VersionData::NewVersionId>("new_version_id"),
      tool::JsonField<&VersionData::NewDescription>("new_description"),
      tool::JsonField<&VersionData::NewMemo>("new_memo"),
      tool::JsonField<&VersionData::DeltaFileList>("delta_file_list"),
      tool::JsonField<&VersionData::DownUrl>("down_url"),
      FileHashField(),
      tool::JsonField<&VersionData::TempFile>("temp_file"),
  };
  return kFields;
}

const tool::JsonFieldList<VersionRet>& VersionRet::JsonFields() {
  static const tool::JsonFieldList<VersionRet> kFields{
      tool::JsonField<&VersionRet::Code>("code"),
      tool::JsonField<&VersionRet::Msg>("msg"),
      tool::JsonField<&VersionRet::Data>("data"),
  };
  return kFields;
}

// Indexes are not checked here, and the braces fill RequestValues by position: reordering its
// string fields would swap values without a compile error. An args[4] of "check" gives the api
// "/api/check".
RequestValues RequestFromArgs(const std::vector<std::string>& args) {
  return RequestValues{args[2], args[3], "/api/" + args[4], args[5]};
}

// For {app_code: a1, version: 1.0} and secret "k" the hashed text is "app_code=a1&version=1.0k":
// no separator stands before the secret. An empty map leaves the secret alone to be hashed.
std::string signParam(const std::map<std::string, std::string>& param, std::string_view secret) {
  std::string text;
  for (const auto& [key, value] : param) {  // std::map keeps its keys in ascending byte order
    text += key;
    text += '=';
    text += value;
    text += '&';
  }
  while (!text.empty() && text.back() == '&') text.pop_back();
  text += secret;
  return tool::Md5Hex(text);
}

VersionRet checkUpdate(const RequestValues& values) {
  const tool::FormParams postData{{"app_code", values.appCode}, {"version", values.version}};
  tool::HeaderTable header{{"Content-Type", "application/x-www-form-urlencoded"}, {"VERSION", "V11"}};
  header["ACCESS-TOKEN"] = signParam(postData, values.secret);
  const tool::Result<std::string> body =
      tool::Post(tool::settings::UpdateBaseUrl() + values.api, nlohmann::json(), header, postData);
  // An unreachable server answers like one without an update; the log keeps the reason.
  if (!body.ok()) {
    const std::string_view reason = tool::NetFailureReason(body.status.net_failure());
    tool::Log(reason.empty() ? std::string("update server request failed: ")
                             : "update server request failed, " + std::string(reason) + ": ",
              body.status.text());
  }
  VersionRet ret;
  if (body.ok()) (void)tool::DecodeJson(body.value, ret);
  return ret;
}

}  // namespace update
