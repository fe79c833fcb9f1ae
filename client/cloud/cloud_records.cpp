/*
 * Ties the members of each answer record to their JSON keys, in one table per record that the
 * decoder of tool/json.h reads. The tables follow the nesting of the answers: RetFileList leads to
 * RetFileData, whose ImgArr holds FileData records. Each table is a function-local static, built
 * on the first call and then shared by reference; C++ makes that first build thread-safe, so
 * answers can be decoded on several threads at once.
 */
#include "client/cloud/cloud_records.h"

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

const tool::JsonFieldList<FileData>& FileData::JsonFields() {
  // TempFile and K are declared local because names match in any letter case: as ordinary fields,
  // a "k" or "tempfile" in an answer could overwrite the file key or the cached path.
  static const tool::JsonFieldList<FileData> kFields{
      JsonField<&FileData::UploadId>("upload_id"),
      JsonField<&FileData::DownUrl>("down_url"),
      JsonField<&FileData::Ext>("ext"),
      JsonField<&FileData::FileExpireTime>("file_expire_time"),
      JsonField<&FileData::FileId>("file_id"),
      JsonField<&FileData::FileName>("file_name"),
      JsonField<&FileData::FileType>("file_type"),
      JsonField<&FileData::OriUrl>("ori_url"),
      JsonField<&FileData::Size>("size"),
      JsonField<&FileData::Width>("width"),
      JsonField<&FileData::Height>("height"),
      JsonField<&FileData::StartTime>("start_time"),
      JsonField<&FileData::ThumbUrl>("thumb_url"),
      JsonField<&FileData::Path>("path"),
      JsonLocalField<&FileData::TempFile>("TempFile"),
      JsonLocalField<&FileData::K>("K"),
  };
  return kFields;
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
