// The online drivers list: the fetch from the backend and the card values of each driver,
// with every text and colour decided here. The drivers view (tracker window) only puts the
// values into its widgets.
//
//   OnlineDriversFetcher drivers(ctx, view);
//   drivers.fetch_online_drivers_list();   // any thread; returns at once
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/pooled_http_client.h"
#include "core/app_context.h"

namespace calvora::tracker::backend {

// One driver's card.
struct DriverCard {
    std::string title;  // "@<username>  [<driver_code>]"
    // The state pill.
    std::string state_text;
    std::string state_background;
    std::string state_colour;
    std::string state_border;
    std::string details;  // items joined by "  •  "
};

// Everything one render shows.
struct OnlineDriversRender {
    std::string badge_text;     // online_count_badge
    std::string nav_text;       // tab_drivers_btn
    std::string subtitle_text;  // drivers_status_subtitle
    std::vector<DriverCard> cards;
    // Set (two lines) when there is no card: the list then holds this label alone.
    std::string empty_message;
};

// A number put into a text as it was sent: integers as digits, others in their shortest
// form with at least one decimal ("87", "87.0", "87.25"); texts as they are.
std::string number_as_sent(const Json& value);

// One driver object as its card; throws std::runtime_error when it is not an object.
DriverCard driver_card(const Json& driver);

// render_online_drivers(drivers, total) as values. `local_time` is the "%H:%M:%S" of the render.
OnlineDriversRender render_online_drivers(const Json& drivers, const Json& total, const std::string& local_time);

// The answer of the list endpoint as a render, or nullopt when it must be ignored
// (not an object, "status" not "success", a value that cannot be shown).
std::optional<OnlineDriversRender> online_drivers_from_reply(const Json& reply, const std::string& local_time);

class OnlineDriversView {
public:
    virtual ~OnlineDriversView() = default;
    // UI thread: replace the badge, the navigation text, the subtitle and the list.
    virtual void render_online_drivers(const OnlineDriversRender& render) = 0;
};

class OnlineDriversFetcher {
public:
    static constexpr double TIMEOUT_S = 5.0;

    OnlineDriversFetcher(AppContext& ctx, OnlineDriversView& view,
                         PooledHttpClient& http = PooledHttpClient::get_instance());

    // Starts one fetch on a worker and returns at once; nothing at all with an empty
    // backend address. Every failure is silent and leaves the view as it was.
    void fetch_online_drivers_list();

private:
    void fetch(const std::string& server_url, const std::string& token);

    AppContext& m_ctx;
    OnlineDriversView& m_view;
    PooledHttpClient& m_http;
};

}  // namespace calvora::tracker::backend
