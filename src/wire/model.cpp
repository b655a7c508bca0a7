/*
 * Turns reply codes into message text through one table, built on first use and never freed, so
 * lookups still work during static destruction.
 */
#include "wire/model.h"

namespace model {

const std::map<std::string, std::string>& RspCodeMsg() {
  static const auto* table = new std::map<std::string, std::string>{
      {"0000", "成功"},         {"1000", "请求参数错误"}, {"1001", "无效的令牌"},
      {"7001", "手机号码格式错误"}, {"9001", "无法获取密钥"}, {"9002", "解密失败"},
      {"9999", "系统异常"},
  };
  return *table;
}

std::string RspMsg(const std::string& code) {
  auto it = RspCodeMsg().find(code);
  return it == RspCodeMsg().end() ? std::string() : it->second;
}

}  // namespace model
