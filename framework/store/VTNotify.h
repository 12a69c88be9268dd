#pragma once

#include <functional>
#include <string_view>

namespace vt {

// The change signals that tell the other processes of the product to re-read shared data. Each
// carries nothing but its name; they travel through the data folder (VTPaths::shared()).
struct VTNotify {
    static constexpr std::string_view tree = "app.vantrel.tree";
    static constexpr std::string_view toast = "app.vantrel.toast";
    static constexpr std::string_view transfers = "app.vantrel.transfers";
    static constexpr std::string_view session = "app.vantrel.session";
    static constexpr std::string_view settings = "app.vantrel.settings";

    // Posts the signal to every observing process (this one included). Never fails or waits.
    static void post(std::string_view name);
    // From now on runs the handler on the main queue each time the signal arrives, after the
    // handlers registered before it. Registrations are never removed.
    static void observe(std::string_view name, std::function<void()> handler);
};

}  // namespace vt
