#include "client/cloud/cloud_records.h"

#include <cstring>
#include <stdexcept>

namespace client {

using tool::JsonField;
using tool::JsonLocalField;

// Fields that the service names by no key of its own are declared with their field name, which the
// decoding matches without regard to letter case ("Code" takes "code", "ImgArr" takes "imgarr").

const tool::JsonFieldList<DataQrcode>& DataQrcode::JsonFields() {
  static const tool::JsonFieldList<DataQrcode> kFields{
      JsonField<&DataQrcode::LoginKey>("login_key"),
      JsonField<&DataQrcode::ScanUrl>("scan_url"),
  };
  return kFields;
}

const tool::JsonFieldList<RetQrcode>& RetQrcode::JsonFields() {
  static const tool::JsonFieldList<RetQrcode> kFields{
      JsonField<&RetQrcode::Code>("Code"),
      JsonField<&RetQrcode::Msg>("Msg"),
      JsonField<&RetQrcode::Data>("Data"),
  };
  return kFields;
}

const tool::JsonFieldList<DataLogin>& DataLogin::JsonFields() {
  // "customer-id" has a hyphen where the other keys have underscores. Matching forgives letter
  // case only, so with "customer_id" here the service's key would go unrecognised and CustomerId
  // would stay 0.
  static const tool::JsonFieldList<DataLogin> kFields{
      JsonField<&DataLogin::Status>("status"),      JsonField<&DataLogin::CustomerId>("customer-id"),
      JsonField<&DataLogin::Token>("token"),        JsonField<&DataLogin::LoginTime>("login_time"),
      JsonField<&DataLogin::ScanTime>("scan_time"),
  };
  return kFields;
}

const tool::JsonFieldList<RetLogin>& RetLogin::JsonFields() {
  static const tool::JsonFieldList<RetLogin> kFields{
      JsonField<&RetLogin::Code>("Code"),
      JsonField<&RetLogin::Msg>("Msg"),
      JsonField<&RetLogin::Data>("Data"),
  };
  return kFields;
}

const tool::JsonFieldList<FileFields>& FileFields::JsonFields() {
  static const tool::JsonFieldList<FileFields> kFields{
      JsonField<&FileFields::UploadId>("upload_id"),
      JsonField<&FileFields::DownUrl>("down_url"),
      JsonField<&FileFields::Ext>("ext"),
      JsonField<&FileFields::FileExpireTime>("file_expire_time"),
      JsonField<&FileFields::FileId>("file_id"),
      JsonField<&FileFields::FileName>("file_name"),
      JsonField<&FileFields::FileType>("file_type"),
      JsonField<&FileFields::OriUrl>("ori_url"),
      JsonField<&FileFields::Size>("size"),
      JsonField<&FileFields::Width>("width"),
      JsonField<&FileFields::Height>("height"),
      JsonField<&FileFields::StartTime>("start_time"),
      JsonField<&FileFields::ThumbUrl>("thumb_url"),
      JsonField<&FileFields::Path>("path"),
      JsonLocalField<&FileFields::TempFile>("TempFile"),
      JsonLocalField<&FileFields::K>("K"),
  };
  return kFields;
}

FileData::FileData(const FileData& other)
    : UploadId(other.UploadId),
      FileId(other.FileId),
      FileType(other.FileType),
      Size(other.Size),
      Width(other.Width),
      Height(other.Height),
      K(other.K) {
  if (const size_t bytes = other.BlockBytes(); bytes > 0) {
    block_ = std::make_unique_for_overwrite<char[]>(bytes);
    std::memcpy(block_.get(), other.block_.get(), bytes);
  }
}

FileData& FileData::operator=(const FileData& other) {
  if (this != &other) *this = FileData(other);
  return *this;
}

std::uint32_t FileData::End(size_t index) const {
  std::uint32_t end;
  std::memcpy(&end, block_.get() + index * sizeof end, sizeof end);
  return end;
}

std::string_view FileData::Text(size_t index) const {
  if (block_ == nullptr) return {};
  const std::uint32_t begin = index == 0 ? 0 : End(index - 1);
  return std::string_view(block_.get() + kHeaderBytes + begin, End(index) - begin);
}

size_t FileData::BlockBytes() const {
  return block_ == nullptr ? 0 : kHeaderBytes + End(kTexts - 1);
}

void FileData::Pack(const std::string_view (&texts)[kTexts]) {
  size_t total = 0;
  for (const std::string_view text : texts) total += text.size();
  if (total == 0) {
    block_.reset();
    return;
  }
  if (total > UINT32_MAX) throw std::length_error("the texts of one file record exceed 4 GiB");
  auto block = std::make_unique_for_overwrite<char[]>(kHeaderBytes + total);
  std::uint32_t end = 0;
  for (size_t i = 0; i < kTexts; ++i) {
    if (!texts[i].empty()) std::memcpy(block.get() + kHeaderBytes + end, texts[i].data(), texts[i].size());
    end += static_cast<std::uint32_t>(texts[i].size());
    std::memcpy(block.get() + i * sizeof end, &end, sizeof end);
  }
  block_ = std::move(block);  // `texts` may lie in the old block: it goes only now
}

void FileData::SetText(size_t index, std::string_view text) {
  std::string_view texts[kTexts];
  for (size_t i = 0; i < kTexts; ++i) texts[i] = i == index ? text : Text(i);
  Pack(texts);
}

void FileData::ToJsonStage(FileFields& stage) const {
  stage.UploadId = UploadId;
  stage.DownUrl.assign(DownUrl());
  stage.Ext.assign(Ext());
  stage.FileExpireTime.assign(FileExpireTime());
  stage.FileId = FileId;
  stage.FileName.assign(FileName());
  stage.FileType = FileType;
  stage.OriUrl.assign(OriUrl());
  stage.Size = Size;
  stage.Width = Width;
  stage.Height = Height;
  stage.StartTime.assign(StartTime());
  stage.ThumbUrl.assign(ThumbUrl());
  stage.Path.assign(Path());
  stage.TempFile.assign(TempFile());
  stage.K = K;
}

void FileData::FromJsonStage(const FileFields& stage) {
  UploadId = stage.UploadId;
  FileId = stage.FileId;
  FileType = stage.FileType;
  Size = stage.Size;
  Width = stage.Width;
  Height = stage.Height;
  K = stage.K;
  const std::string_view texts[kTexts] = {stage.DownUrl,  stage.Ext,    stage.FileExpireTime,
                                          stage.FileName, stage.OriUrl, stage.StartTime,
                                          stage.ThumbUrl, stage.Path,   stage.TempFile};
  Pack(texts);
}

FileFields FileData::Fields() const {
  FileFields fields;
  ToJsonStage(fields);
  return fields;
}

const tool::JsonFieldList<RetFileData>& RetFileData::JsonFields() {
  // "size" is text here but a number in FileData, so the same key expects a different JSON type at
  // each level.
  static const tool::JsonFieldList<RetFileData> kFields{
      JsonField<&RetFileData::Size>("size"),
      JsonField<&RetFileData::ImgArr>("ImgArr"),
  };
  return kFields;
}

const tool::JsonFieldList<RetFileList>& RetFileList::JsonFields() {
  static const tool::JsonFieldList<RetFileList> kFields{
      JsonField<&RetFileList::Code>("code"),
      JsonField<&RetFileList::Msg>("msg"),
      JsonField<&RetFileList::Data>("Data"),
  };
  return kFields;
}

}  // namespace client
