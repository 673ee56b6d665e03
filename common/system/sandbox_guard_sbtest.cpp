// These tests create accounts and write below /etc: they refuse to start anywhere but inside
// scripts/sandbox, before any test runs.
#include "tests/support/sandbox.h"

namespace {

const bool insideSandbox = kdr::sys::testing::requireSandbox();

}  // namespace
