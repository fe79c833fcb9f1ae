// The cloud service's answers as plain records. Each record declares its JSON keys once (JsonFields) and
// is decoded by the lenient rules of tool/json.h: keys in any letter case, unknown keys ignored, a value of
// the wrong type empties its field and reports a failure while the rest is still filled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/json.h"

namespace client {

// The QR code of a login: the key under which its result is polled and the text the phone scans.
struct DataQrcode {
  std::string LoginKey{};  // "login_key"
  std::string ScanUrl{};   // "scan_url"

  static const tool::JsonFieldList<DataQrcode>& JsonFields();
};

// The answer to the QR-code request. Code 200 means Data holds a code.
struct RetQrcode {
  std::int64_t Code = 0;
  std::string Msg{};
  DataQrcode Data{};

  static const tool::JsonFieldList<RetQrcode>& JsonFields();
};

// The state of a login. Status 1: scanned, not yet confirmed; 2: confirmed, CustomerId and Token valid;
// anything else: nothing has happened yet.
struct DataLogin {
  std::int64_t Status = 0;      // "status"
  std::int64_t CustomerId = 0;  // "customer-id"
  std::string Token{};          // "token"
  std::string LoginTime{};      // "login_time"
  std::string ScanTime{};       // "scan_time"

  static const tool::JsonFieldList<DataLogin>& JsonFields();
};

// The answer to a login-result query. Code 200: Data holds the state; 100: the code has expired; any
// other: the login failed and Msg, a text fit for the user, says why.
struct RetLogin {
  std::int64_t Code = 0;
  std::string Msg{};
  DataLogin Data{};

  static const tool::JsonFieldList<RetLogin>& JsonFields();
};

// One stored file of the customer. The first fourteen fields come from the service; TempFile and K are
// the client's own and never filled from an answer.
struct FileData {
  std::int64_t UploadId = 0;     // "upload_id": the upload that stored the file
  std::string DownUrl{};         // "down_url"
  std::string Ext{};             // "ext"
  std::string FileExpireTime{};  // "file_expire_time": shown on the file's tile as it is
  std::int64_t FileId = 0;       // "file_id": names the cached copy
  std::string FileName{};        // "file_name"
  std::int64_t FileType = 0;     // "file_type": 1 for a picture
  std::string OriUrl{};          // "ori_url": the full-size file, fetched with a plain GET
  std::int64_t Size = 0;         // "size"
  std::int64_t Width = 0;        // "width"
  std::int64_t Height = 0;       // "height"
  std::string StartTime{};       // "start_time"
  std::string ThumbUrl{};        // "thumb_url": the tile's image and the preview's fall-back
  std::string Path{};            // "path": "a/b/" for a file in folder b inside a; "./" or "" at the root
  std::string TempFile{};        // the cached copy's full path; empty until the cache has it
  std::int64_t K = 0;            // the file key: its position in the full file list

  static const tool::JsonFieldList<FileData>& JsonFields();
};

// The full file list: every stored file of the customer, in all folders, in the service's order.
struct RetFileData {
  std::string Size{};              // "size"
  std::vector<FileData> ImgArr{};  // matched by its field name, in any letter case

  static const tool::JsonFieldList<RetFileData>& JsonFields();
};

// The answer to the file-list request. Code 200 on success; otherwise Msg says why.
struct RetFileList {
  std::int64_t Code = 0;
  std::string Msg{};
  RetFileData Data{};

  static const tool::JsonFieldList<RetFileList>& JsonFields();
};

}  // namespace client
