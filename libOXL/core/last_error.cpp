#include "last_error.h"

#include <utility>

#include "OXL/Error.h"
#include "testing/hooks.h"
#include "version.h"

namespace oxl::core {
namespace {
thread_local int t_code = kOk;
thread_local std::string t_message;
thread_local std::string t_text;
}  // namespace

void SetError(int code, std::string message) {
  t_code = code;
  t_message = std::move(message);
}

int LastErrorCode() { return t_code; }
const char* LastErrorMessage() { return t_message.c_str(); }

const char* KeepText(std::string text) {
  t_text = std::move(text);
  return t_text.c_str();
}

}  // namespace oxl::core

namespace OXL {

const char* GetVersion() {
  if (oxl::testing::Enabled()) {
    oxl::testing::Record("GetVersion", nlohmann::json::object());
    if (auto s = oxl::testing::TakeResult("GetVersion")) return oxl::testing::ScriptedReturn<const char*>(*s);
  }
  return oxl::core::kVersionText;
}

int GetLastError() {
  if (oxl::testing::Enabled()) {
    oxl::testing::Record("GetLastError", nlohmann::json::object());
    if (auto s = oxl::testing::TakeResult("GetLastError")) return oxl::testing::ScriptedReturn<int>(*s);
  }
  return oxl::core::LastErrorCode();
}

const char* GetLastErrorMessage() {
  if (oxl::testing::Enabled()) {
    oxl::testing::Record("GetLastErrorMessage", nlohmann::json::object());
    if (auto s = oxl::testing::TakeResult("GetLastErrorMessage"))
      return oxl::testing::ScriptedReturn<const char*>(*s);
  }
  return oxl::core::LastErrorMessage();
}

}  // namespace OXL
