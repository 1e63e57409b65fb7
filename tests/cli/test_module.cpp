// A tiny procedure module for the tests of the kov command. It exports the
// two entry points a module has and answers a procedure step with what the
// step's words ask for:
//   rc=N      set return code N            note     issue message 305/20
//   macro     set SYSRANDOM to 12345       negative pass a failed host status, then 0
//   badmsg    issue 305/18 without the length its text needs
//   opt       write the DEBUG option and the name-value option OSENV.KOV_TEST_NV
//   ext       load the extension qzfent (and release it) and say whether it came
//   cpu       write the processor-feature word the host handed over
// Every entry and termination writes a diagnostic line with the step's number.
#include <cstring>
#include <string>

#include "module/abi/host_records.h"
#include "module/abi/host_services.h"

using namespace kovdorv;

namespace {

HostContext* g_ctx = nullptr;
long long g_entries = 0;
long long g_terminations = 0;

// Calls the host function of a service straight through the context's vectors.
template <class Svc, class... A>
auto call(A... a) {
  auto fn = reinterpret_cast<typename Svc::fn>(g_ctx->service_vectors[Svc::vector].slots[Svc::slot]);
  return fn(a...);
}
template <class Svc, class... Fixed, class... T>
auto call_fmt(std::tuple<Fixed...> fixed, const T&... rest) {
  const auto args = pack_host_args(rest...);
  auto fn = reinterpret_cast<typename Svc::fn>(g_ctx->service_vectors[Svc::vector].slots[Svc::slot]);
  return std::apply([&](Fixed... f) { return fn(f..., args.data(), static_cast<int32_t>(args.size())); }, fixed);
}

std::string step_text() {
  KernelServices* k = g_ctx->kernel_services;
  char16_t buf[2048];
  int64_t size = sizeof buf;
  if (k->qzNameValueGet(k, u"host.step.text", 14, NV_TYPE_TEXT, buf, &size) != 0) return {};
  std::string s;
  for (int64_t i = 0; i < size / 2; ++i) s.push_back(static_cast<char>(buf[i] < 128 ? buf[i] : '?'));
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

void terminate_step() {
  ++g_terminations;
  call_fmt<KOV_SVC_host_log_note>(std::make_tuple("test module: step %lli terminated"), g_terminations);
}

int32_t run_step() {
  ++g_entries;
  call_fmt<KOV_SVC_host_log_note>(std::make_tuple("test module: step %lli entered"), g_entries);
  call<KOV_SVC_host_handler_register_term>(&terminate_step);
  std::string s = step_text();
  int32_t rc = 0;
  if (auto at = s.find("rc="); at != std::string::npos) rc = std::atoi(s.c_str() + at + 3);
  if (s.find("note") != std::string::npos) call_fmt<KOV_SVC_host_msg_put>(std::make_tuple(305, 20));
  if (s.find("macro") != std::string::npos) {
    MacroTable* t = call<KOV_SVC_host_parse_macro_scope>(static_cast<HostOwner*>(nullptr));
    call<KOV_SVC_host_macro_set>(t, "SYSRANDOM", 9, 12345.0, int32_t{'F'}, 0);
  }
  if (s.find("negative") != std::string::npos) call<KOV_SVC_host_rc_set>(-5, 0);
  if (s.find("badmsg") != std::string::npos) call_fmt<KOV_SVC_host_msg_put>(std::make_tuple(305, 18), "noLength");
  if (s.find("opt") != std::string::npos) {
    int32_t status = 0;
    const char* debug = call<KOV_SVC_host_opt_get_str>("DEBUG", &status);
    KernelServices* k = g_ctx->kernel_services;
    char16_t buf[64];
    int64_t size = sizeof buf;
    std::string nv = "(unset)";
    if (k->qzNameValueGet(k, u"OSENV.KOV_TEST_NV", 17, NV_TYPE_TEXT, buf, &size) == 0) {
      nv.clear();
      for (int64_t i = 0; i < size / 2; ++i) nv.push_back(static_cast<char>(buf[i]));
    }
    call_fmt<KOV_SVC_host_log_note>(std::make_tuple("test module: DEBUG=%s NV=%s"), debug ? debug : "(none)",
                                    nv.c_str());
  }
  if (s.find("ext") != std::string::npos) {
    KernelServices* k = g_ctx->kernel_services;
    HostExtension* e = k->qzExtensionLoad(k, u"qzfent", 6, 0);
    call_fmt<KOV_SVC_host_log_note>(std::make_tuple("test module: extension %s"), e ? "loaded" : "not available");
    if (e && e->release) e->release(e);
  }
  if (s.find("cpu") != std::string::npos)
    call_fmt<KOV_SVC_host_log_note>(std::make_tuple("test module: features %lli"),
                                    static_cast<int64_t>(*g_ctx->processor->feature_word));
  return call<KOV_SVC_host_rc_set>(rc, 0);
}

alignas(8) unsigned char g_image[128];
alignas(8) unsigned char g_descriptor[48];
alignas(8) unsigned char g_version[208];

template <class T>
void put(unsigned char* rec, std::size_t off, T v) {
  std::memcpy(rec + off, &v, sizeof v);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* mcn_main(HostContext* context, void*) {
  g_ctx = context;
  std::memset(g_image, 0, sizeof g_image);
  std::memcpy(g_image, "KOV_Image_Information=", 22);
  put<uint32_t>(g_image, 24, 0xB0BDEBEDu);
  put<uint32_t>(g_image, 28, 8);
  std::memcpy(g_image + 32, "9.9", 3);
  std::memcpy(g_image + 38, "test-module", 11);
  std::memcpy(g_image + 58, "Jan 1 2026", 10);
  put<const void*>(g_image, 88, g_image + 112);
  put<const char*>(g_image, 96, "test module notice");
  put<const void*>(g_image, 112, g_descriptor);
  put<const void*>(g_image, 120, nullptr);
  std::memset(g_descriptor, 0, sizeof g_descriptor);
  put<uint32_t>(g_descriptor, 0, 0xFFFF0000u);
  put<uint32_t>(g_descriptor, 4, 1024);
  put<uint32_t>(g_descriptor, 8, 1024);
  std::memcpy(g_descriptor + 12, "kovtest ", 8);
  put<int32_t (*)()>(g_descriptor, 24, &run_step);
  put<uint32_t>(g_descriptor, 32, 3);
  return g_image;
}

extern "C" __attribute__((visibility("default"))) int32_t qzsalbk1(void* buffer) {
  std::memset(g_version, 0, sizeof g_version);
  put<const char*>(g_version, 0, "test-release");
  put<const char*>(g_version, 8, "test-branch");
  put<uint64_t>(g_version, 24, 0x42);
  put<const char*>(g_version, 96, "KOV_VERSION_HOTFIX_NUMBER=                                       ");
  put<const char*>(g_version, 128, "Thu Jan  1 00:00:00 UTC 2026");
  std::memcpy(buffer, g_version, sizeof g_version);
  return 0;
}
