// The cloud service's answers as plain records. Each record declares its JSON keys once (JsonFields) and
// is decoded by the lenient rules of tool/json.h: keys in any letter case, unknown keys ignored, a value of
// the wrong type empties its field and reports a failure while the rest is still filled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// The fields of one stored file as an answer holds them, each text a string of its own: the form in which
// a FileData is decoded and written (its JSON stage), and an easy way to build one.
struct FileFields {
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

  static const tool::JsonFieldList<FileFields>& JsonFields();
};

// One stored file of the customer, as the file list keeps it: the fields of FileFields, the numbers as
// they are and all texts in one block of its own (one allocation a record, none for a record without
// texts). The first fourteen fields come from the service; TempFile and K are the client's own and never
// filled from an answer. Copies are deep; a text read stays valid until that record is changed or ends.
class FileData {
 public:
  std::int64_t UploadId = 0;  // "upload_id": the upload that stored the file
  std::int64_t FileId = 0;    // "file_id": names the cached copy
  std::int64_t FileType = 0;  // "file_type": 1 for a picture
  std::int64_t Size = 0;      // "size"
  std::int64_t Width = 0;     // "width"
  std::int64_t Height = 0;    // "height"
  std::int64_t K = 0;         // the file key: its position in the full file list

  FileData() = default;
  explicit FileData(const FileFields& fields) { FromJsonStage(fields); }
  FileData(const FileData& other);
  FileData& operator=(const FileData& other);
  FileData(FileData&& other) noexcept = default;
  FileData& operator=(FileData&& other) noexcept = default;
  ~FileData() = default;

  std::string_view DownUrl() const { return Text(kDownUrl); }                // "down_url"
  std::string_view Ext() const { return Text(kExt); }                        // "ext"
  std::string_view FileExpireTime() const { return Text(kFileExpireTime); }  // shown on the tile as it is
  std::string_view FileName() const { return Text(kFileName); }              // "file_name"
  std::string_view OriUrl() const { return Text(kOriUrl); }  // the full-size file, fetched with a plain GET
  std::string_view StartTime() const { return Text(kStartTime); }  // "start_time"
  std::string_view ThumbUrl() const { return Text(kThumbUrl); }  // the tile's image, the preview's fall-back
  // "a/b/" for a file in folder b inside a; "./" or "" at the root.
  std::string_view Path() const { return Text(kPath); }
  std::string_view TempFile() const { return Text(kTempFile); }  // the cached copy's full path, or empty

  void SetDownUrl(std::string_view text) { SetText(kDownUrl, text); }
  void SetExt(std::string_view text) { SetText(kExt, text); }
  void SetFileExpireTime(std::string_view text) { SetText(kFileExpireTime, text); }
  void SetFileName(std::string_view text) { SetText(kFileName, text); }
  void SetOriUrl(std::string_view text) { SetText(kOriUrl, text); }
  void SetStartTime(std::string_view text) { SetText(kStartTime, text); }
  void SetThumbUrl(std::string_view text) { SetText(kThumbUrl, text); }
  void SetPath(std::string_view text) { SetText(kPath, text); }
  void SetTempFile(std::string_view text) { SetText(kTempFile, text); }

  // All fields as separate values, and back.
  FileFields Fields() const;
  // The JSON stage (tool/json.h): decoding and writing go through FileFields.
  using JsonStage = FileFields;
  void ToJsonStage(FileFields& stage) const;
  void FromJsonStage(const FileFields& stage);

  // The bytes of this record's own heap block (its texts and their ends), 0 without one.
  size_t BlockBytes() const;

 private:
  enum TextIndex { kDownUrl, kExt, kFileExpireTime, kFileName, kOriUrl, kStartTime, kThumbUrl, kPath, kTempFile };
  static constexpr size_t kTexts = 9;
  // The block: the end of each text as kTexts 32-bit offsets from the first text byte, then the texts.
  static constexpr size_t kHeaderBytes = kTexts * sizeof(std::uint32_t);

  std::uint32_t End(size_t index) const;
  std::string_view Text(size_t index) const;
  void SetText(size_t index, std::string_view text);
  // Packs `texts` into a new block (none when all are empty). Texts beyond 4 GiB in all throw
  // std::length_error, as a std::string beyond its max_size() does; the file list's cap on one record's
  // bytes keeps answers far below it.
  void Pack(const std::string_view (&texts)[kTexts]);

  std::unique_ptr<char[]> block_;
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
