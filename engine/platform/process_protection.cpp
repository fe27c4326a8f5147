/*
 * Turns off core dumps and dumpability for the process once and remembers the outcome. The result
 * sits in one static object, which the summary reads without applying anything itself, so it can
 * also report that protection was never asked for.
 */
#include "engine/platform/process_protection.h"

#include <mutex>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace orlimar::engine {

namespace {

// GCC and Clang both define this under -fsanitize=address.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

ProcessProtection& state() {
  static ProcessProtection protection;
  return protection;
}

std::once_flag& once() {
  static std::once_flag flag;
  return flag;
}

ProcessProtection apply() {
  ProcessProtection out;
  out.applied = true;
  // Returns before either system call, so both result flags stay false and the summary has to test
  // this case first.
  if (kSanitizerBuild) {
    out.keptForSanitizer = true;
    return out;
  }
  const struct rlimit none { 0, 0 };
  out.noCoreFile = ::setrlimit(RLIMIT_CORE, &none) == 0;
  // The flag is read back, so true means the kernel reports 0 and not just that the call
  // succeeded.
  out.notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
  return out;
}

}  // namespace

ProcessProtection protectProcessMemory() {
  // Callers arriving during the first run wait for it and then read the finished result.
  std::call_once(once(), [] { state() = apply(); });
  return state();
}

QString processProtectionSummary() {
  const ProcessProtection p = state();
  if (!p.applied) return QStringLiteral("process memory: not protected (not asked)");
  if (p.keptForSanitizer) return QStringLiteral("process memory: left dumpable for the sanitizer build");
  return QStringLiteral("process memory: %1, %2")
      .arg(p.notDumpable ? QStringLiteral("not dumpable") : QStringLiteral("STILL DUMPABLE"),
           p.noCoreFile ? QStringLiteral("core size 0") : QStringLiteral("core size NOT limited"));
}

}  // namespace orlimar::engine
