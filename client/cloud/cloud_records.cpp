#include "client/cloud/cloud_records.h"

namespace client {

using tool::JsonField;
using tool::JsonLocalField;

// Fields that the service names by no key of its own are declared with their field name, which the
// decoding matches without regard to letter case ("Code" takes "code", "ImgArr" takes "imgarr").

const tool::JsonFieldList<DataQrcode>& DataQrcode::JsonFields() {
  static const tool::JsonFieldList<DataQrcode> fields{
      JsonField<&DataQrcode::LoginKey>("login_key"),
      JsonField<&DataQrcode::ScanUrl>("scan_url"),
  };
  return fields;
}

const tool::JsonFieldList<RetQrcode>& RetQrcode::JsonFields() {
  static const tool::JsonFieldList<RetQrcode> fields{
      JsonField<&RetQrcode::Code>("Code"),
      JsonField<&RetQrcode::Msg>("Msg"),
      JsonField<&RetQrcode::Data>("Data"),
  };
  return fields;
}

const tool::JsonFieldList<DataLogin>& DataLogin::JsonFields() {
  static const tool::JsonFieldList<DataLogin> fields{
      JsonField<&DataLogin::Status>("status"),      JsonField<&DataLogin::CustomerId>("customer-id"),
      JsonField<&DataLogin::Token>("token"),        JsonField<&DataLogin::LoginTime>("login_time"),
      JsonField<&DataLogin::ScanTime>("scan_time"),
  };
  return fields;
}

const tool::JsonFieldList<RetLogin>& RetLogin::JsonFields() {
  static const tool::JsonFieldList<RetLogin> fields{
      JsonField<&RetLogin::Code>("Code"),
      JsonField<&RetLogin::Msg>("Msg"),
      JsonField<&RetLogin::Data>("Data"),
  };
  return fields;
}

const tool::JsonFieldList<FileData>& FileData::JsonFields() {
  static const tool::JsonFieldList<FileData> fields{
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
  return fields;
}

const tool::JsonFieldList<RetFileData>& RetFileData::JsonFields() {
  static const tool::JsonFieldList<RetFileData> fields{
      JsonField<&RetFileData::Size>("size"),
      JsonField<&RetFileData::ImgArr>("ImgArr"),
  };
  return fields;
}

const tool::JsonFieldList<RetFileList>& RetFileList::JsonFields() {
  static const tool::JsonFieldList<RetFileList> fields{
      JsonField<&RetFileList::Code>("code"),
      JsonField<&RetFileList::Msg>("msg"),
      JsonField<&RetFileList::Data>("Data"),
  };
  return fields;
}

}  // namespace client
