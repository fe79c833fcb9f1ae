// The answers both programs decode, with one record damaged the way real answers arrive: a text in GBK
// bytes, a lone surrogate escape, an integer beyond 64 bits. Each time the rest of the answer comes
// through, and a value that no field can hold is reported.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/cloud/cloud_api.h"
#include "tool/json.h"
#include "update/server.h"

namespace {

// Checks that damage inside an answer stays confined to the value it sits in. Two builders of JSON
// text each have a counterpart that builds the record expected from it: FileJson with File,
// UpdateAnswer with Version. Both sides of a pair hold the same literals, so a value changed in
// one has to be changed in the other. The tests splice damage into the text, decode it and compare
// the records through the JSON that Json writes, together with the exact status text.
#define FFFD "\xEF\xBF\xBD"  // U+FFFD in UTF-8

// The record as compact JSON, for comparing records whose types declare no equality.
template <typename R>
std::string Json(const R& record) {
  std::string out;
  // A failed write only marks the test as failed; the text is still returned, so the comparison
  // that asked for it goes on.
  EXPECT_TRUE(tool::WriteJsonRecord(record, out).ok());
  return out;
}

// One file of the list as JSON; `file_id` as written there, when not the file's usual id.
std::string FileJson(int i, const std::string& name, const std::string& path,
                     const std::string& file_id = "") {
  // The name, path and id are pasted in unescaped, so a caller can pass raw bytes, a surrogate
  // escape or a number of any length. The id stands without quotes: an empty `file_id` with i = 2
  // gives the number 5000002.
  return R"({"upload_id":100001,"down_url":"https://oss.pelicora.example/down/)" + std::to_string(i) +
         R"(.jpg","ext":"jpg","file_expire_time":"2021-07-09 09:26:53","file_id":)" +
         (file_id.empty() ? std::to_string(5000000 + i) : file_id) + R"(,"file_name":")" + name +
         R"(","file_type":1,"ori_url":"https://oss.pelicora.example/ori/)" + std::to_string(i) +
         R"(.jpg","size":1234,"width":4032,"height":3024,"start_time":"2021-06-09 09:26:53",)"
         R"("thumb_url":"https://oss.pelicora.example/thumb/)" +
         std::to_string(i) + R"(.jpg","path":")" + path + R"("})";
}

// The record that FileJson should decode to for the same number. Name and path are given as
// decoded, so for a damaged text they carry the replacement characters, not the bytes that were
// sent.
client::FileData File(int i, const std::string& name, const std::string& path) {
  client::FileData file;
  file.UploadId = 100001;
  file.SetDownUrl("https://oss.pelicora.example/down/" + std::to_string(i) + ".jpg");
  file.SetExt("jpg");
  file.SetFileExpireTime("2021-07-09 09:26:53");
  file.FileId = 5000000 + i;
  file.SetFileName(name);
  file.FileType = 1;
  file.SetOriUrl("https://oss.pelicora.example/ori/" + std::to_string(i) + ".jpg");
  file.Size = 1234;
  file.Width = 4032;
  file.Height = 3024;
  file.SetStartTime("2021-06-09 09:26:53");
  file.SetThumbUrl("https://oss.pelicora.example/thumb/" + std::to_string(i) + ".jpg");
  file.SetPath(path);
  return file;
}

// A list of three files whose middle one is `middle`, given as JSON.
std::string FileList(const std::string& middle, const std::string& extra = "") {
  // `extra` lands in front of "data" and must bring its own trailing comma, or the whole text
  // stops being JSON.
  return R"({"code":200,"msg":"获取成功",)" + extra + R"("data":{"size":"3","ImgArr":[)" +
         FileJson(1, "IMG_1 海边.jpg", "./") + "," + middle + "," + FileJson(3, "IMG_3.jpg", "相册/2021/") +
         "]}}";
}

TEST(AnswerDecodeTest, FileListKeepsEveryFileAroundADamagedOne) {
  client::FileData wide_id = File(2, "IMG_2.jpg", "相册/");
  // An id that does not fit leaves the field at 0, while the file's other fields are still filled.
  wide_id.FileId = 0;
  struct Case {
    const char* name;
    std::string answer;
    client::FileData middle;  // the middle file as decoded
    const char* failure;      // empty: the decoding succeeds
  };
  // Each bad byte becomes one U+FFFD of its own: in the folder path, E0 B2 begins a three-byte
  // sequence that E1 breaks off, and it still counts as two. The substr(1) drops the opening brace
  // of the file's JSON so that another member can be put first.
  const Case cases[] = {
      {"file name with GBK bytes", FileList(FileJson(2, "IMG_2 \xBA\xA3\xB1\xDF.jpg", "相册/")),
       File(2, "IMG_2 " FFFD FFFD FFFD FFFD ".jpg", "相册/"), ""},
      {"folder path with a GBK byte pair", FileList(FileJson(2, "IMG_2.jpg", "\xCF\xE0\xB2\xE1/")),
       File(2, "IMG_2.jpg", FFFD FFFD FFFD FFFD "/"), ""},
      {"file name with a lone surrogate", FileList(FileJson(2, R"(IMG_2 \ud83d.jpg)", "相册/")),
       File(2, "IMG_2 " FFFD ".jpg", "相册/"), ""},
      {"20-digit id under an unknown key",
       FileList(R"({"shard_id":98765432109876543210,)" + FileJson(2, "IMG_2.jpg", "相册/").substr(1)),
       File(2, "IMG_2.jpg", "相册/"), ""},
      {"20-digit id under an unknown key of the answer",
       FileList(FileJson(2, "IMG_2.jpg", "相册/"), R"("trace":12345678901234567890123,)"),
       File(2, "IMG_2.jpg", "相册/"), ""},
      {"20-digit file id", FileList(FileJson(2, "IMG_2.jpg", "相册/", "98765432109876543210")), wide_id,
       "json: cannot unmarshal number beyond 64 bits into field Data.ImgArr.file_id of type integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is read below even when the status is a failure, since a decoding that reports a
    // bad value still hands over the rest.
    const tool::Result<client::RetFileList> list = client::DecodeFileListAnswer(c.answer);
    if (*c.failure == '\0') {
      EXPECT_TRUE(list.ok()) << list.status.text();
    } else {
      EXPECT_EQ(list.status.text(), c.failure);
    }
    EXPECT_EQ(list.value.Code, 200);
    EXPECT_EQ(list.value.Msg, "获取成功");
    EXPECT_EQ(list.value.Data.Size, "3");
    // This has to stop the test, because the lines below index three items.
    ASSERT_EQ(list.value.Data.ImgArr.size(), 3u);
    EXPECT_EQ(Json(list.value.Data.ImgArr[0]), Json(File(1, "IMG_1 海边.jpg", "./")));
    EXPECT_EQ(Json(list.value.Data.ImgArr[1]), Json(c.middle));
    EXPECT_EQ(Json(list.value.Data.ImgArr[2]), Json(File(3, "IMG_3.jpg", "相册/2021/")));
  }
}

// The update server's answer, with `description` and `memo` as written into the JSON text and `more`
// placed before "data".
std::string UpdateAnswer(const std::string& description, const std::string& memo,
                         const std::string& more = "", const std::string& code = "200") {
  // `code` is pasted in as a bare number, and `more` must end with a comma. The description and
  // memo are not escaped, which lets a case put raw bytes or a lone surrogate between the quotes.
  return R"({"code":)" + code + R"(,"msg":"ok",)" + more +
         R"("data":{"new_id":"42","new_app_id":"7","new_version":"0.0.2","new_version_id":"9",)"
         R"("new_description":")" +
         description + R"(","new_memo":")" + memo +
         R"(","delta_file_list":"","down_url":"http://127.0.0.1/pkg.zip",)"
         R"("file_hash":{"file_name":"p.zip","md5":"0123456789abcdef0123456789abcdef",)"
         R"("sha1":"0123456789abcdef0123456789abcdef01234567"}}})";
}

// The counterpart of UpdateAnswer. Pass 0 as `code` when the text holds a number too long for the
// field; the empty delta_file_list needs no line here.
update::VersionRet Version(const std::string& description, const std::string& memo, std::int64_t code = 200) {
  update::VersionRet ret;
  ret.Code = code;
  ret.Msg = "ok";
  ret.Data.NewId = "42";
  ret.Data.NewAppId = "7";
  ret.Data.NewVersion = "0.0.2";
  ret.Data.NewVersionId = "9";
  ret.Data.NewDescription = description;
  ret.Data.NewMemo = memo;
  ret.Data.DownUrl = "http://127.0.0.1/pkg.zip";
  ret.Data.FileHash = {"p.zip", "0123456789abcdef0123456789abcdef",
                       "0123456789abcdef0123456789abcdef01234567"};
  return ret;
}

TEST(AnswerDecodeTest, UpdateAnswerComesThroughAroundADamagedValue) {
  struct Case {
    const char* name;
    std::string answer;
    update::VersionRet expected;
    const char* failure;  // empty: the decoding succeeds
  };
  // FFFD is a macro so that it joins with neighbouring literals. Escapes are resolved before
  // literals are joined, so in the memo case the b after it does not become part of the last hex
  // escape.
  const Case cases[] = {
      {"description in GBK bytes", UpdateAnswer("\xB8\xFC\xD0\xC2 bug", "备注"),
       Version(FFFD FFFD FFFD FFFD " bug", "备注"), ""},
      {"memo with a lone surrogate", UpdateAnswer("faster", R"(a\udc00b)"), Version("faster", "a" FFFD "b"),
       ""},
      {"20-digit number under an unknown key",
       UpdateAnswer("faster", "备注", R"("build":98765432109876543210,)"), Version("faster", "备注"), ""},
      {"all three at once", UpdateAnswer("\xD0\xDE", R"(\ud800)", R"("build":-98765432109876543210,)"),
       Version(FFFD FFFD, FFFD), ""},
      {"20-digit code", UpdateAnswer("faster", "备注", "", "98765432109876543210"),
       Version("faster", "备注", 0),
       "json: cannot unmarshal number beyond 64 bits into field code of type integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    update::VersionRet ret;
    const tool::Status status = tool::DecodeJson(c.answer, ret);
    if (*c.failure == '\0') {
      EXPECT_TRUE(status.ok()) << status.text();
    } else {
      EXPECT_EQ(status.text(), c.failure);
    }
    // Compared in the failing case as well: the code is then 0 and all else must be as sent.
    EXPECT_EQ(Json(ret), Json(c.expected));
  }
}

}  // namespace
