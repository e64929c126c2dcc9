// Options of the EN-PT3 correction.
#pragma once

namespace velnor_core::fe {

struct PT3Config {
    double intruder_threshold = 1e-6;
    int verbose = 1;
};

}  // namespace velnor_core::fe
