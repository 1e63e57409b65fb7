// An area's test executable run by hand, from any folder, finds its fixtures
// as it does under CTest: it starts in its area's source folder (where the
// tests' relative paths such as "testdata/..." lead), with KOV_SOURCE_DIR
// and KOV_BINARY_DIR set where they are not set already. A relative path on
// its command line (--gtest_output=xml:FILE) is therefore read from there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

const bool g_at_home = [] {
  setenv("KOV_SOURCE_DIR", KOV_TEST_SOURCE_DIR, 0);
  setenv("KOV_BINARY_DIR", KOV_TEST_BINARY_DIR, 0);
  if (chdir(KOV_TEST_HOME) == 0) return true;
  std::perror("test: cannot start in " KOV_TEST_HOME);
  return false;
}();

}  // namespace
