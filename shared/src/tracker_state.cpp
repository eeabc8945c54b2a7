// The job record that exists before the first job start.
#include "calvora/shared/tracker_state.h"

namespace calvora::shared {

// The 0.0 literals make these floating-point values, which the JSON writers print as 0.0 and not
// 0. ordered_json keeps the keys in the order listed, so reordering them changes the written text.
ordered_json default_job_data() {
    return ordered_json{{"origin", ""},
                        {"destination", ""},
                        {"cargo", ""},
                        {"market", "Piața Mărfurilor"},
                        {"distance", 0.0},
                        {"earnings", 0.0},
                        {"truck", "Camion Flotă"},
                        {"damage", 0.0},
                        {"max_speed", 0.0},
                        {"disqualified", false},
                        {"completed", false}};
}

}  // namespace calvora::shared
