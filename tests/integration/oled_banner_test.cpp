// The banner on the OLED panel of the real ioboard-sim: the controller's RAM against the glyphs
// of the board's 8 x 16 font at their columns and pages, and the picture people look at.
#include "display/banner.h"
#include "display/font_8x16.h"

#include "tests/support/sim_process.h"
#include "waits.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <string>

namespace {

using nlohmann::json;

// True when RAM pages `page` and `page` + 1 hold `line` in the 8 x 16 font from column 0, and
// nothing after it; `why` says where they differ.
bool shows_line(const json &pages, int page, const std::string &line, std::string &why) {
    for (int column = 0; column < 128; ++column) {
        const size_t g = static_cast<size_t>(column / 8);
        for (int half = 0; half < 2; ++half) {
            const int expected =
                g < line.size() ? oled_font_8x16[line[g] - OLED_FONT_8X16_FIRST][half * 8 + column % 8] : 0;
            const int got = pages[page + half][column].get<int>();
            if (got != expected) {
                why = "page " + std::to_string(page + half) + " column " + std::to_string(column) + ": " +
                      std::to_string(got) + " instead of " + std::to_string(expected);
                return false;
            }
        }
    }
    return true;
}

TEST(OledBanner, ThePanelShowsBothBannerLines) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    EXPECT_TRUE(sim->wait_for_line("max speed: 1000000 Hz (1000 KHz)", 10s));

    std::string why;
    ASSERT_TRUE(eventually(
        [&] {
            const json pages = sim->get("/api/oled")["pages"];
            return shows_line(pages, 0, BANNER_FIRST_LINE, why) &&
                   shows_line(pages, 2, BANNER_SECOND_LINE, why);
        },
        10s))
        << why;
    const json state = sim->get("/api/oled");
    for (int page = 4; page < 8; ++page)
        for (int column = 0; column < 128; ++column)
            ASSERT_EQ(state["pages"][page][column], 0) << "page " << page << " column " << column;
    // Lit the way the panel is mounted, so the picture shows the RAM upright.
    EXPECT_TRUE(state["display_on"].get<bool>());
    EXPECT_TRUE(state["charge_pump"].get<bool>());
    EXPECT_FALSE(state["inverse"].get<bool>());
    EXPECT_FALSE(state["entire_on"].get<bool>());
    EXPECT_TRUE(state["segment_remap"].get<bool>());
    EXPECT_TRUE(state["com_reversed"].get<bool>());
    EXPECT_TRUE(state["faults"].empty()) << state["faults"].dump();
    EXPECT_EQ(state["resets"], 1);

    // Redrawn once a second, on the panel's own clock: a redraw begins where page 0 is selected
    // after page 3, where the one before ended. Between two beginnings lie the pause of a second and
    // the transfers of one redraw.
    std::vector<double> redraws;
    json selects;
    ASSERT_TRUE(eventually(
        [&] {
            selects = sim->get(std::string("/api/oled?") + WHOLE_LOG)["page_selects"]["recent"];
            redraws.clear();
            for (size_t i = 1; i < selects.size(); ++i)
                if (selects[i]["page"] == 0 && selects[i - 1]["page"] == 3)
                    redraws.push_back(selects[i]["t_ms"].get<double>());
            return redraws.size() >= 4;
        },
        20s))
        << "waited for 4 redraws; page selections: " << selects.dump();
    const Gaps gaps = gaps_between(redraws);
    EXPECT_GE(gaps.min, 1000.0) << gaps.text;
    EXPECT_LE(gaps.median, 1500.0) << "a second and the transfers of one redraw; " << gaps.text;

    httplib::Client client("127.0.0.1", sim->control_port());
    auto png = client.Get("/api/oled.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
}

} // namespace
