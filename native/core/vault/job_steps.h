// Points of the vault's bulk jobs where a fault-injection test may fail a job
// (a hook that throws, e.g. IoError(ENOSPC) for a full disk) or stop the
// process (a crash). The hook exists only in test builds; in the shipped
// library each point is an empty call.
#pragma once

#include <cstdint>

namespace nla::testing {

enum class JobStep : std::uint8_t {
  ImportOpen,        // index = input: before the input file is opened
  ImportRead,        // index = input: after the first read of the input file
  RebuildFile,       // index = n: before the n-th data file of a rebuild is written
  RebuildSnapshot,   // before the new catalog snapshot is written
  RebuildCommit,     // before the new vault.pvlt is written (the commit point)
  RebuildCommitted,  // right after the new vault.pvlt is in place
  RebuildCleanup,    // before the files of the old key are removed
  WriteCommit,       // a single-item write has written its files and is about to commit them
};

using JobStepHook = void (*)(JobStep step, std::uint64_t index);

#ifdef NLA_TEST_SEAMS
// Installs the hook (nullptr removes it). For fault-injection tests only.
void setJobStepHook(JobStepHook hook);
// Lets the writers store names they refuse, as older versions did, so that
// tests can meet such names in the log.
void writeUncheckedNames(bool unchecked);
#endif

}  // namespace nla::testing
