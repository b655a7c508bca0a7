// The records that cross the wire to the cloud service. Each record declares
// its fields once (kFields); that one list gives its JSON form (see
// json_record.h) and its Go-style text forms (base/gofmt.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fields.h"
#include "wire/json_record.h"
#include "wire/time.h"

namespace model {

using base::Field;
using base::kOmitEmpty;
using StringList = std::vector<std::string>;

// ---- Request envelope ----

struct Header {
  // Unlike the request records further down, whose optional fields drop out when empty, the header
  // marks none of its fields kOmitEmpty: an unset value is still written.
  std::string Key;
  // The zero is needed: a string starts out empty by itself, but an int64_t without an initializer
  // would hold an indeterminate value.
  int64_t ResTime = 0;
  std::string ReqSeq;
  std::string Channel;
  std::string Version;
  std::string Sign;
  // Each entry ties a name and a JSON key to a member pointer. The JSON follows the order of this
  // list, not that of the members, and a member missing from it is not written.
  static constexpr auto kFields = std::make_tuple(
      Field{"Key", &Header::Key, "key"}, Field{"ResTime", &Header::ResTime, "resTime"},
      Field{"ReqSeq", &Header::ReqSeq, "reqSeq"}, Field{"Channel", &Header::Channel, "channel"},
      Field{"Version", &Header::Version, "version"}, Field{"Sign", &Header::Sign, "sign"});
  // Plain text that the compiler does not tie to the struct, so a rename has to change both.
  static constexpr const char* kTypeName = "model.Header";
};

// Param holds the parameters as one encrypted string, not as a nested object. It is written even
// when empty, while an empty ClientId leaves no key at all.
struct Body {
  std::string Param;
  std::string ClientId;
  static constexpr auto kFields = std::make_tuple(Field{"Param", &Body::Param, "param"},
                                                  Field{"ClientId", &Body::ClientId, "clientId", kOmitEmpty});
  static constexpr const char* kTypeName = "model.Body";
};

struct BaseInParams {
  // In lower case because a member named Header would clash with the type of that name inside this
  // struct. The field list still supplies the name "Header".
  Header header;
  Body body;
  // The parameters as logs show them: encrypted like body.Param, from the same
  // JSON with token and secret values left out. Empty for an envelope that
  // carries no such values. Never sent.
  std::string LoggedParam;
  // LoggedParam is absent from this list, and that alone keeps it out of the JSON; adding it here
  // would put it on the wire.
  static constexpr auto kFields = std::make_tuple(Field{"Header", &BaseInParams::header, "header"},
                                                  Field{"Body", &BaseInParams::body, "body"});
  static constexpr const char* kTypeName = "model.BaseInParams";
};

// ---- Reply envelope (also the local API's reply envelope) ----

struct Rep {
  // Text and not a number, because the leading zeros count: "0000" is success. RspMsg() gives the
  // message for it.
  std::string RspCode;
  std::string RspDesc;
  Json Data;  // encrypted Base64 text, a plain object, or a decoded record
  static constexpr auto kFields = std::make_tuple(Field{"RspCode", &Rep::RspCode, "RSP_CODE"},
                                                  Field{"RspDesc", &Rep::RspDesc, "RSP_DESC"},
                                                  Field{"Data", &Rep::Data, "DATA"});
  static constexpr const char* kTypeName = "model.Rep";
};

// The outer layer of a reply. Status and Msg belong to this layer; the operation's own outcome
// sits one level down, in Rsp.RspCode, so the two have to be looked at separately.
struct BaseResp {
  std::string Status;
  std::string Msg;
  std::string LogId;
  Rep Rsp;
  static constexpr auto kFields =
      std::make_tuple(Field{"Status", &BaseResp::Status, "STATUS"}, Field{"Msg", &BaseResp::Msg, "MSG"},
                      Field{"LogId", &BaseResp::LogId, "LOGID"}, Field{"Rsp", &BaseResp::Rsp, "RSP"});
  static constexpr const char* kTypeName = "model.BaseResp";
};

// ---- Operation parameters ----

struct GetUserInfoParams {
  // Falls under the token values that BaseInParams::LoggedParam leaves out.
  std::string AccessToken;
  static constexpr auto kFields = std::make_tuple(Field{"AccessToken", &GetUserInfoParams::AccessToken, "accessToken"});
  static constexpr const char* kTypeName = "model.GetUserInfoParams";
};

// Has the same single field as GetUserInfoParams but is a type of its own, so its kTypeName tells
// the two apart.
struct LogOutParams {
  std::string AccessToken;
  static constexpr auto kFields = std::make_tuple(Field{"AccessToken", &LogOutParams::AccessToken, "accessToken"});
  static constexpr const char* kTypeName = "model.LogOutParams";
};

// Both members are of the token and secret kind, so this record should reach a log only in the
// form LoggedParam describes, never as it stands.
struct RefreshTokenParams {
  std::string ClientSecret;
  std::string RefreshToken;
  static constexpr auto kFields =
      std::make_tuple(Field{"ClientSecret", &RefreshTokenParams::ClientSecret, "clientSecret"},
                      Field{"RefreshToken", &RefreshTokenParams::RefreshToken, "refreshToken"});
  static constexpr const char* kTypeName = "model.RefreshTokenParams";
};

// ClientId has no kOmitEmpty here, in contrast to Body::ClientId: an empty id is still written, as
// "clientId":"".
struct CloudUsageInfoParams {
  std::string ClientId;
  static constexpr auto kFields = std::make_tuple(Field{"ClientId", &CloudUsageInfoParams::ClientId, "clientId"});
  static constexpr const char* kTypeName = "model.CloudUsageInfoParams";
};

// Both keys are written whatever they hold. The matching reply record, UploadUrlResp, carries a
// single address.
struct UploadUrlParams {
  std::string ClientId;
  std::string AppId;
  static constexpr auto kFields = std::make_tuple(Field{"ClientId", &UploadUrlParams::ClientId, "clientId"},
                                                  Field{"AppId", &UploadUrlParams::AppId, "appId"});
  static constexpr const char* kTypeName = "model.UploadUrlParams";
};

struct ReadDirParams {
  std::string ClientId;
  std::string SpaceType;
  // A number here, but text in MkDirParams, ReNameParams, MoveParams and FileInfo. The JSON
  // differs accordingly, 7 against "7", so the types cannot be made alike without changing the
  // request.
  int64_t FamilyId = 0;
  int64_t SortRule = 0;
  std::string ParentDirectoryId;
  std::string PsToken;
  // With kOmitEmpty a zero counts as unset, so page 0 cannot be told from no page given. The same
  // holds for PageSize, SortRule and FamilyId.
  int64_t PageNum = 0;
  int64_t PageSize = 0;
  static constexpr auto kFields = std::make_tuple(
      Field{"ClientId", &ReadDirParams::ClientId, "clientId"},
      Field{"SpaceType", &ReadDirParams::SpaceType, "spaceType"},
      Field{"FamilyId", &ReadDirParams::FamilyId, "familyId", kOmitEmpty},
      Field{"SortRule", &ReadDirParams::SortRule, "sortRule", kOmitEmpty},
      Field{"ParentDirectoryId", &ReadDirParams::ParentDirectoryId, "parentDirectoryId"},
      Field{"PsToken", &ReadDirParams::PsToken, "psToken", kOmitEmpty},
      Field{"PageNum", &ReadDirParams::PageNum, "pageNum", kOmitEmpty},
      Field{"PageSize", &ReadDirParams::PageSize, "pageSize", kOmitEmpty});
  static constexpr const char* kTypeName = "model.ReadDirParams";
};

// All fields are text, the family id and the repeat setting included. The three marked kOmitEmpty
// vanish when empty; the other four are written regardless.
struct MkDirParams {
  std::string ClientId;
  std::string SpaceType;
  std::string FamilyId;
  std::string ParentDirectoryId;
  std::string DirectoryName;
  std::string PsToken;
  // The unusual spelling is also that of the JSON key, so correcting it in the field list would
  // change the request.
  std::string IsCouldRepeat;
  static constexpr auto kFields = std::make_tuple(
      Field{"ClientId", &MkDirParams::ClientId, "clientId"}, Field{"SpaceType", &MkDirParams::SpaceType, "spaceType"},
      Field{"FamilyId", &MkDirParams::FamilyId, "familyId", kOmitEmpty},
      Field{"ParentDirectoryId", &MkDirParams::ParentDirectoryId, "parentDirectoryId"},
      Field{"DirectoryName", &MkDirParams::DirectoryName, "directoryName"},
      Field{"PsToken", &MkDirParams::PsToken, "psToken", kOmitEmpty},
      Field{"IsCouldRepeat", &MkDirParams::IsCouldRepeat, "isCouldRepeat", kOmitEmpty});
  static constexpr const char* kTypeName = "model.MkDirParams";
};

struct ReNameParams {
  std::string ClientId;
  std::string SpaceType;
  std::string FamilyId;
  std::string Type;
  std::string Name;
  std::string Id;
  // Written as "ps_token", whereas ReadDirParams, MkDirParams and FileInfo use "psToken". The key
  // is part of the wire format, so keep the difference.
  std::string PsToken;
  static constexpr auto kFields = std::make_tuple(
      Field{"ClientId", &ReNameParams::ClientId, "clientId"}, Field{"SpaceType", &ReNameParams::SpaceType, "spaceType"},
      Field{"FamilyId", &ReNameParams::FamilyId, "familyId", kOmitEmpty}, Field{"Type", &ReNameParams::Type, "type"},
      Field{"Name", &ReNameParams::Name, "name"}, Field{"Id", &ReNameParams::Id, "id"},
      Field{"PsToken", &ReNameParams::PsToken, "ps_token", kOmitEmpty});
  static constexpr const char* kTypeName = "model.ReNameParams";
};

struct MoveParams {
  std::string ClientId;
  std::string SourceType;
  std::string TargetType;
  // Folders and files travel in separate lists within one request. Neither list is marked
  // kOmitEmpty, so a move of files alone still names "dirList".
  StringList DirList;
  StringList FileList;
  std::string TargetDirId;
  std::string FamilyId;      // always written, also when empty
  std::string FromFamilyId;  // always written, also when empty
  static constexpr auto kFields = std::make_tuple(
      Field{"ClientId", &MoveParams::ClientId, "clientId"}, Field{"SourceType", &MoveParams::SourceType, "sourceType"},
      Field{"TargetType", &MoveParams::TargetType, "targetType"}, Field{"DirList", &MoveParams::DirList, "dirList"},
      Field{"FileList", &MoveParams::FileList, "fileList"},
      Field{"TargetDirId", &MoveParams::TargetDirId, "targetDirId"},
      Field{"FamilyId", &MoveParams::FamilyId, "familyId"},
      Field{"FromFamilyId", &MoveParams::FromFamilyId, "fromFamilyId"});
  static constexpr const char* kTypeName = "model.MoveParams";
};

// Splits folders and files into two lists as MoveParams does, but names a single space and has no
// family field. None of its keys is left out when empty.
struct DeleteParams {
  std::string ClientId;
  std::string SpaceType;
  std::string VipLevel;  // always written, also when empty
  StringList DirList;
  StringList FileList;
  static constexpr auto kFields = std::make_tuple(
      Field{"ClientId", &DeleteParams::ClientId, "clientId"}, Field{"SpaceType", &DeleteParams::SpaceType, "spaceType"},
      Field{"VipLevel", &DeleteParams::VipLevel, "vipLevel"}, Field{"DirList", &DeleteParams::DirList, "dirList"},
      Field{"FileList", &DeleteParams::FileList, "fileList"});
  static constexpr const char* kTypeName = "model.DeleteParams";
};

// Asks for several files at once. A DownloadResp repeats the Fid beside its address, which lets an
// answer be matched to an entry of this list.
struct DownloadParams {
  std::string ClientId;
  StringList FidList;
  static constexpr auto kFields = std::make_tuple(Field{"ClientId", &DownloadParams::ClientId, "clientId"},
                                                  Field{"FidList", &DownloadParams::FidList, "fidList"});
  static constexpr const char* kTypeName = "model.DownloadParams";
};

// Six fields are written in every case; the five marked kOmitEmpty (family, token, shooting time,
// device and device path) appear only when filled.
struct FileInfo {
  std::string SpaceType;
  std::string FamilyId;
  std::string DirectoryId;
  std::string FileType;
  std::string BatchNo;
  std::string PsToken;
  std::string ShootingTime;
  std::string DeviceId;
  std::string FileDevicePath;
  std::string FileName;
  // Decimal text, unlike the numeric File::Size: a size of 1024 goes out as "1024", in quotes.
  std::string FileSize;
  static constexpr auto kFields = std::make_tuple(
      Field{"SpaceType", &FileInfo::SpaceType, "spaceType"},
      Field{"FamilyId", &FileInfo::FamilyId, "familyId", kOmitEmpty},
      Field{"DirectoryId", &FileInfo::DirectoryId, "directoryId"}, Field{"FileType", &FileInfo::FileType, "fileType"},
      Field{"BatchNo", &FileInfo::BatchNo, "batchNo"}, Field{"PsToken", &FileInfo::PsToken, "psToken", kOmitEmpty},
      Field{"ShootingTime", &FileInfo::ShootingTime, "shootingTime", kOmitEmpty},
      Field{"DeviceId", &FileInfo::DeviceId, "deviceId", kOmitEmpty},
      Field{"FileDevicePath", &FileInfo::FileDevicePath, "fileDevicePath", kOmitEmpty},
      Field{"FileName", &FileInfo::FileName, "fileName"}, Field{"FileSize", &FileInfo::FileSize, "fileSize"});
  static constexpr const char* kTypeName = "model.FileInfo";
};

// ---- Operation replies (the decrypted DATA) ----

struct GetUserInfoResp {
  std::string UserId;
  std::string HeadUrl;
  std::string UserName;
  std::string Sex;
  std::string Birthday;
  // The flags come in two kinds: this one and the next two are text, while IsMount, IsUpgrade and
  // IsAutoUp are numbers. A test for "set" must fit the kind.
  std::string IsModify;
  std::string IsHeadModify;
  std::string IsSetPassword;
  // The key for this is "accesstoken", all in lower case, while the request records write
  // "accessToken". RefreshToken and IsMount also have lower-case keys.
  std::string AccessToken;
  std::string RefreshToken;
  int64_t IsMount = 0;
  std::string Mp;
  int64_t IsUpgrade = 0;
  std::string Version;
  std::string NewVersion;
  int64_t IsAutoUp = 0;
  int64_t TaskNum = 0;
  static constexpr auto kFields = std::make_tuple(
      Field{"UserId", &GetUserInfoResp::UserId, "userId"}, Field{"HeadUrl", &GetUserInfoResp::HeadUrl, "headUrl"},
      Field{"UserName", &GetUserInfoResp::UserName, "userName"}, Field{"Sex", &GetUserInfoResp::Sex, "sex"},
      Field{"Birthday", &GetUserInfoResp::Birthday, "birthday"},
      Field{"IsModify", &GetUserInfoResp::IsModify, "isModify"},
      Field{"IsHeadModify", &GetUserInfoResp::IsHeadModify, "isHeadModify"},
      Field{"IsSetPassword", &GetUserInfoResp::IsSetPassword, "isSetPassword"},
      Field{"AccessToken", &GetUserInfoResp::AccessToken, "accesstoken"},
      Field{"RefreshToken", &GetUserInfoResp::RefreshToken, "refreshtoken"},
      Field{"IsMount", &GetUserInfoResp::IsMount, "ismount"}, Field{"Mp", &GetUserInfoResp::Mp, "mp"},
      Field{"IsUpgrade", &GetUserInfoResp::IsUpgrade, "isUpgrade"},
      Field{"Version", &GetUserInfoResp::Version, "version"},
      Field{"NewVersion", &GetUserInfoResp::NewVersion, "newVersion"},
      Field{"IsAutoUp", &GetUserInfoResp::IsAutoUp, "isAutoUp"},
      Field{"TaskNum", &GetUserInfoResp::TaskNum, "taskNum"});
  static constexpr const char* kTypeName = "model.GetUserInfoResp";
};

struct UsageInfo {
  // Must be parsed before it can be compared with UsedSize, which is a number in the same unit.
  // For example, "1048576" is 1 GiB.
  std::string TotalSize;  // KiB, as decimal text
  int64_t UsedSize = 0;   // KiB
  int64_t ImageSize = 0;
  int64_t VideoSize = 0;
  int64_t AudioSize = 0;
  int64_t TextSize = 0;
  int64_t OtherSize = 0;
  int64_t VipLevel = 0;
  static constexpr auto kFields = std::make_tuple(
      Field{"TotalSize", &UsageInfo::TotalSize, "totalSize"}, Field{"UsedSize", &UsageInfo::UsedSize, "usedSize"},
      Field{"ImageSize", &UsageInfo::ImageSize, "imageSize"}, Field{"VideoSize", &UsageInfo::VideoSize, "videoSize"},
      Field{"AudioSize", &UsageInfo::AudioSize, "audioSize"}, Field{"TextSize", &UsageInfo::TextSize, "textSize"},
      Field{"OtherSize", &UsageInfo::OtherSize, "otherSize"}, Field{"VipLevel", &UsageInfo::VipLevel, "vipLevel"});
  static constexpr const char* kTypeName = "model.UsageInfo";
};

// Carries a code of its own inside the decrypted data, apart from Rep::RspCode in the envelope
// around it.
struct CloudUsageInfoResp {
  std::string Code;
  // Not named after its type, since a member called UsageInfo would clash with it inside this
  // struct; the field list supplies that name instead.
  UsageInfo Usage;
  static constexpr auto kFields = std::make_tuple(Field{"Code", &CloudUsageInfoResp::Code, "code"},
                                                  Field{"UsageInfo", &CloudUsageInfoResp::Usage, "usageInfo"});
  static constexpr const char* kTypeName = "model.CloudUsageInfoResp";
};

// One entry of a listing, either a file or a folder. Id and Fid are separate identifiers, and
// requests differ in which they take: ReNameParams has an Id, DownloadParams a list of Fids.
struct File {
  std::string Id;
  std::string Name;
  int64_t FamilyId = 0;
  // For example "20240131080000" is 08:00 on 31 January 2024 in UTC+8, which is midnight UTC.
  std::string CreateTime;  // 14 digits, UTC+8
  std::string Creator;
  // The default of 0 means that an entry whose type was never set counts as a folder.
  int64_t Type = 0;  // 1 a file, anything else a folder
  int64_t Size = 0;
  std::string Fid;
  std::string ThumbUrl;
  std::string FileType;
  static constexpr auto kFields = std::make_tuple(
      Field{"Id", &File::Id, "id"}, Field{"Name", &File::Name, "name"}, Field{"FamilyId", &File::FamilyId, "familyId"},
      Field{"CreateTime", &File::CreateTime, "createTime"}, Field{"Creator", &File::Creator, "creator"},
      Field{"Type", &File::Type, "type"}, Field{"Size", &File::Size, "size"}, Field{"Fid", &File::Fid, "fid"},
      Field{"ThumbUrl", &File::ThumbUrl, "thumbUrl"}, Field{"FileType", &File::FileType, "fileType"});
  static constexpr const char* kTypeName = "model.File";
};

struct SystemDir {
  std::string CreateTime;
  std::string DirName;
  std::string DirType;
  std::string Icon;
  std::string Note;
  // These fields give no separate JSON key, unlike those of the other records here, so the
  // capitalised name is the only one the list supplies.
  static constexpr auto kFields =
      std::make_tuple(Field{"CreateTime", &SystemDir::CreateTime}, Field{"DirName", &SystemDir::DirName},
                      Field{"DirType", &SystemDir::DirType}, Field{"Icon", &SystemDir::Icon},
                      Field{"Note", &SystemDir::Note});
  static constexpr const char* kTypeName = "model.SystemDir";
};

// Files holds ordinary folders as well, told apart by File::Type. SystemDirs is a list of another
// record type, so code that walks a whole directory has to handle both.
struct ReadDirResp {
  std::vector<File> Files;
  std::vector<SystemDir> SystemDirs;
  static constexpr auto kFields = std::make_tuple(Field{"Files", &ReadDirResp::Files, "files"},
                                                  Field{"SystemDirs", &ReadDirResp::SystemDirs, "systemDirs"});
  static constexpr const char* kTypeName = "model.ReadDirResp";
};

struct DownloadResp {
  std::string Fid;
  std::string DownloadUrl;
  static constexpr auto kFields = std::make_tuple(Field{"Fid", &DownloadResp::Fid, "fid"},
                                                  Field{"DownloadUrl", &DownloadResp::DownloadUrl, "downloadUrl"});
  static constexpr const char* kTypeName = "model.DownloadResp";
};

// A record with one field and not a bare string, because the JSON is an object: {"url":"..."}.
struct UploadUrlResp {
  std::string Url;
  static constexpr auto kFields = std::make_tuple(Field{"Url", &UploadUrlResp::Url, "url"});
  static constexpr const char* kTypeName = "model.UploadUrlResp";
};

// Exists for the nesting in UploadResp, where the id sits one level down:
// {"code":"...","data":{"fid":"..."},"msg":"..."}.
struct UploadRespFid {
  std::string Fid;
  static constexpr auto kFields = std::make_tuple(Field{"Fid", &UploadRespFid::Fid, "fid"});
  static constexpr const char* kTypeName = "model.UploadRespFid";
};

// Has its own code and message under lower-case keys, in place of the RSP_CODE and RSP_DESC of
// Rep, so it cannot be read as a Rep.
struct UploadResp {
  std::string Code;
  UploadRespFid Data;
  std::string Msg;
  static constexpr auto kFields = std::make_tuple(Field{"Code", &UploadResp::Code, "code"},
                                                  Field{"Data", &UploadResp::Data, "data"},
                                                  Field{"Msg", &UploadResp::Msg, "msg"});
  static constexpr const char* kTypeName = "model.UploadResp";
};

// ---- Reply codes ----

inline constexpr const char* kCodeOk = "0000";
// Compare these with a std::string such as Rep::RspCode; == between two const char* values
// compares addresses, not text.
inline constexpr const char* kCodeBadParams = "1000";
inline constexpr const char* kCodeInvalidToken = "1001";
inline constexpr const char* kCodeBadPhone = "7001";
// The table in RspCodeMsg() also has messages for "9001" and "9999", which have no constant here.
// A new constant needs its own table entry, or RspMsg() returns empty text for it.
inline constexpr const char* kCodeDecryptFailed = "9002";

// From RSP_CODE to the message the client reports. Filled once, read-only after.
const std::map<std::string, std::string>& RspCodeMsg();
// The message of a code; empty text for a code that is not in the table.
std::string RspMsg(const std::string& code);

}  // namespace model
