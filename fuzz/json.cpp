// Decodes arbitrary bytes into every record the client and the updater read from outside: the file
// list, the login answers, the update answer and the page's batch choice. The decoding must not crash,
// every decoded text must be valid UTF-8, and a decoded record must write back out and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/batch/save_rules.h"
#include "client/cloud/cloud_records.h"
#include "tool/json.h"
#include "tool/log.h"
#include "tool/utf8.h"
#include "update/server.h"

namespace {

void Check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_json: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void CheckUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t length = tool::Utf8SequenceLength(text, i);
    Check(length != 0, "decoded text is not UTF-8", text);
    i += length;
  }
}

void CheckTexts(const client::RetQrcode& r) {
  CheckUtf8(r.Msg);
  CheckUtf8(r.Data.LoginKey);
  CheckUtf8(r.Data.ScanUrl);
}

void CheckTexts(const client::RetLogin& r) {
  CheckUtf8(r.Msg);
  CheckUtf8(r.Data.Token);
  CheckUtf8(r.Data.LoginTime);
  CheckUtf8(r.Data.ScanTime);
}

void CheckTexts(const client::RetFileList& r) {
  CheckUtf8(r.Msg);
  CheckUtf8(r.Data.Size);
  for (const client::FileData& f : r.Data.ImgArr) {
    for (const std::string_view s : {f.DownUrl(), f.Ext(), f.FileExpireTime(), f.FileName(), f.OriUrl(),
                                     f.StartTime(), f.ThumbUrl(), f.Path(), f.TempFile()}) {
      CheckUtf8(s);
    }
  }
}

void CheckTexts(const update::VersionRet& r) {
  CheckUtf8(r.Msg);
  const update::VersionData& d = r.Data;
  for (const std::string* s :
       {&d.NewId, &d.NewAppId, &d.NewVersion, &d.NewVersionId, &d.NewDescription, &d.NewMemo,
        &d.DeltaFileList, &d.DownUrl, &d.FileHash.FileName, &d.FileHash.Md5, &d.FileHash.Sha1, &d.TempFile}) {
    CheckUtf8(*s);
  }
}

void CheckTexts(const client::SelFile& r) {
  for (const std::string& s : r.Dir) CheckUtf8(s);
  for (const std::string& s : r.File) CheckUtf8(s);
}

// Decodes `text` into R, checks its texts, writes it back and decodes that cleanly into an equal record.
template <typename R>
void DecodeOne(std::string_view text) {
  R record;
  (void)tool::DecodeJson(text, record);
  CheckTexts(record);
  std::string written;
  Check(tool::WriteJsonRecord(record, written).ok(), "a decoded record does not write", text);
  R again;
  Check(tool::DecodeJson(written, again).ok(), "a written record does not decode", written);
  std::string rewritten;
  Check(tool::WriteJsonRecord(again, rewritten).ok() && rewritten == written,
        "a record changes on a round trip", written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tool::InitLog("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DecodeOne<client::RetFileList>(text);
  DecodeOne<client::RetLogin>(text);
  DecodeOne<client::RetQrcode>(text);
  DecodeOne<update::VersionRet>(text);
  DecodeOne<client::SelFile>(text);
  return 0;
}
