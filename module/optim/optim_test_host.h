// The host that the optimiser's test program runs under (one for the whole
// program, installed by optim_host_test.cpp).
#pragma once

namespace kov::testing {
class ScopedHost;
}  // namespace kov::testing

namespace kovdorv::testing {
kov::testing::ScopedHost& optim_test_host();
}  // namespace kovdorv::testing
