// What each client's card captures in the whole-session tests, and the
// amplitude (of full scale 32767) at which a tone counts as heard.
#pragma once

namespace bm::test {

constexpr double kToneA = 1250, kToneB = 1750;
constexpr double kAudible = 400;

}  // namespace bm::test
