// The file list's records: texts packed in one block a record, deep copies, changes of one text, and the
// decoding of both decoders into them where a record is filled twice (a list key given twice), left as it
// was (null) or emptied (a value that is no object); and what a decoded list holds against its answer.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/cloud/cloud_records.h"
#include "tool/json.h"
#include "tool/json_stream.h"

namespace {

using client::FileData;
using client::FileFields;
using client::RetFileList;

// Every field of the record, texts and numbers, in one line.
std::string Describe(const FileData& file) {
  std::string out;
  for (const std::string_view text :
       {file.DownUrl(), file.Ext(), file.FileExpireTime(), file.FileName(), file.OriUrl(), file.StartTime(),
        file.ThumbUrl(), file.Path(), file.TempFile()}) {
    out += "[" + std::string(text) + "]";
  }
  for (const std::int64_t number :
       {file.UploadId, file.FileId, file.FileType, file.Size, file.Width, file.Height, file.K}) {
    out += " " + std::to_string(number);
  }
  return out;
}

FileData Sample() {
  FileFields fields;
  fields.UploadId = 7;
  fields.DownUrl = "https://d/1";
  fields.Ext = "jpg";
  fields.FileId = 1LL << 40;
  fields.FileName = "照片 1.jpg";
  fields.FileType = 1;
  fields.OriUrl = std::string(70000, 'o');  // past 64 KiB: the offsets are wider than 16 bits
  fields.Size = -3;
  fields.Path = "假期/";
  fields.TempFile = "/cache/1";
  fields.K = 9;
  return FileData(fields);
}

TEST(FileRecordTest, TextsAndNumbersSurviveCopiesMovesAndChanges) {
  const FileData sample = Sample();
  EXPECT_EQ(sample.FileName(), "照片 1.jpg");
  EXPECT_EQ(sample.OriUrl().size(), 70000u);
  EXPECT_EQ(sample.Path(), "假期/");
  EXPECT_EQ(sample.StartTime(), "");
  EXPECT_EQ(sample.FileId, 1LL << 40);
  const std::string described = Describe(sample);
  EXPECT_EQ(Describe(FileData(sample.Fields())), described);

  FileData copy = sample;
  copy.SetFileName("other.jpg");
  EXPECT_EQ(Describe(sample), described) << "a copy is deep";
  EXPECT_EQ(copy.FileName(), "other.jpg");
  EXPECT_EQ(copy.Path(), "假期/");
  EXPECT_EQ(copy.OriUrl(), sample.OriUrl());

  // A text set from the record's own texts.
  copy.SetThumbUrl(copy.Path());
  copy.SetPath(copy.OriUrl().substr(0, 3));
  EXPECT_EQ(copy.ThumbUrl(), "假期/");
  EXPECT_EQ(copy.Path(), "ooo");

  // A move keeps the texts where they lie.
  const std::string_view name = copy.FileName();
  const FileData moved = std::move(copy);
  EXPECT_EQ(moved.FileName().data(), name.data());

  FileData assigned;
  assigned = sample;
  EXPECT_EQ(Describe(assigned), described);
  assigned = assigned;  // NOLINT: assignment to itself keeps the record
  EXPECT_EQ(Describe(assigned), described);

  // A record without texts holds no block; emptying every text gives its block back.
  FileData bare;
  EXPECT_EQ(bare.BlockBytes(), 0u);
  bare.SetExt("png");
  EXPECT_EQ(bare.BlockBytes(), 9 * sizeof(std::uint32_t) + 3);
  bare.SetExt("");
  EXPECT_EQ(bare.BlockBytes(), 0u);
  EXPECT_EQ(Describe(bare), Describe(FileData()));
}

// Decodes `text` whole and in pieces of every size up to 9 bytes; each gives the same records and status.
std::vector<std::string> DecodeEveryWay(const std::string& text, std::string& status) {
  RetFileList whole;
  status = tool::DecodeJson(text, whole).text();
  std::vector<std::string> files;
  for (const FileData& file : whole.Data.ImgArr) files.push_back(Describe(file));
  for (size_t piece = 0; piece <= 9; ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    RetFileList streamed;
    EXPECT_EQ(tool::DecodeJsonInPieces(text, piece, streamed).text(), status);
    std::vector<std::string> streamed_files;
    for (const FileData& file : streamed.Data.ImgArr) streamed_files.push_back(Describe(file));
    EXPECT_EQ(streamed_files, files);
  }
  return files;
}

TEST(FileRecordTest, BothDecodersFillRecordsAgainLeaveThemOrEmptyThem) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> files;
    std::string status;
  };
  const std::string a = R"({"file_name":"a.jpg","path":"x/","file_id":5,"ext":"jpg"})";
  const std::string described_a = "[][jpg][][a.jpg][][][][x/][] 0 5 0 0 0 0 0";
  const Case cases[] = {
      {"one file", R"({"code":200,"data":{"ImgArr":[)" + a + "]}}", {described_a}, ""},
      {"the list given twice: its records filled again, keys not given again kept",
       R"({"data":{"ImgArr":[)" + a + "," + a + R"(],"imgarr":[{"FILE_NAME":"b.jpg","width":4},null]}})",
       {"[][jpg][][b.jpg][][][][x/][] 0 5 0 0 4 0 0", described_a},
       ""},
      {"a text of the wrong type empties it, the rest is kept",
       R"({"data":{"ImgArr":[{"file_name":1,"path":"y/","ori_url":"\ud83d o","size":"12"}]}})",
       {"[][][][][\xEF\xBF\xBD o][][][y/][] 0 0 0 0 0 0 0"},
       "json: cannot unmarshal number into field Data.ImgArr.file_name of type string"},
      {"an item that is no object empties its record",
       R"({"data":{"ImgArr":[)" + a + R"(],"ImgArr":[7]}})",
       {"[][][][][][][][][] 0 0 0 0 0 0 0"},
       "json: cannot unmarshal number into field Data.ImgArr of type object"},
      {"local fields are not read",
       R"({"data":{"ImgArr":[{"TempFile":"/t","K":3,"ext":"e"}]}})",
       {"[][e][][][][][][][] 0 0 0 0 0 0 0"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string status;
    EXPECT_EQ(DecodeEveryWay(c.text, status), c.files);
    EXPECT_EQ(status, c.status);
  }
}

TEST(FileRecordTest, WrittenRecordsDecodeToTheSameRecords) {
  RetFileList list;
  list.Code = 200;
  list.Data.ImgArr = {Sample(), FileData()};
  std::string text;
  ASSERT_TRUE(tool::WriteJsonRecord(list, text).ok());
  EXPECT_EQ(text.find("TempFile"), std::string::npos) << text.substr(0, 200);
  std::string status;
  FileData without_local = Sample();
  without_local.SetTempFile("");
  without_local.K = 0;
  EXPECT_EQ(DecodeEveryWay(text, status),
            (std::vector<std::string>{Describe(without_local), Describe(FileData())}));
  EXPECT_EQ(status, "");
}

// A file of the list as the service writes it: signed links, a Chinese name, date-times.
std::string ServiceFile(int i) {
  const std::string n = std::to_string(i);
  return R"({"upload_id":)" + std::to_string(100000 + i / 250) +
         R"(,"down_url":"https://oss.pelicora.example/down/100000/IMG_)" + n +
         R"(.jpg?t=1623201613","ext":"jpg","file_expire_time":"2021-07-09 09:26:53","file_id":)" +
         std::to_string(5000000 + i) + R"(,"file_name":"IMG_)" + n +
         R"( 海边.jpg","file_type":1,"ori_url":"https://oss.pelicora.example/ori/100000/IMG_)" + n +
         R"(.jpg","size":1000037,"width":4032,"height":3024,"start_time":"2021-06-09 09:26:53",)"
         R"("thumb_url":"https://oss.pelicora.example/thumb/100000/IMG_)" +
         n + R"(.jpg?w=300","path":"相册7/2021-06/第2组/"})";
}

TEST(FileRecordTest, ADecodedListHoldsNoMoreThanItsAnswer) {
  constexpr int kFiles = 2000;
  std::string text = R"({"code":200,"msg":"获取成功","data":{"size":"2000","ImgArr":[)";
  for (int i = 0; i < kFiles; ++i) text += (i > 0 ? "," : "") + ServiceFile(i);
  text += "]}}";
  RetFileList list;
  ASSERT_TRUE(tool::DecodeJsonInPieces(text, 16384, list).ok());
  ASSERT_EQ(list.Data.ImgArr.size(), static_cast<size_t>(kFiles));
  size_t held = list.Data.ImgArr.capacity() * sizeof(FileData);
  // Each block with the allocator's share: its header and rounding, 16 bytes at most.
  for (const FileData& file : list.Data.ImgArr) held += file.BlockBytes() + 16;
  EXPECT_LE(held, text.size()) << held / kFiles << " bytes a file against " << text.size() / kFiles;
}

}  // namespace
