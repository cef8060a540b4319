/*
 * Drives the exit logic without a window or a browser, by feeding it scripted events. Each
 * scenario starts from a fresh sequence, plays its steps in order and compares every answer with
 * the one written in the step. The three state flags are compared at the end, so a scenario covers
 * both what the window is told and what the sequence remembers.
 */
#include "app/ExitSequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnelle {
namespace {

enum class Op { Close, BrowserClosed, GiveUp, NoQuestion };
enum class Answer { None, Yes, No };

// One event with its input and expected result together; which members count depends on op, and
// the others keep their defaults.
struct Step {
    Op op;
    Answer answer = Answer::None;  // Close: what the operator would answer if asked
    bool browserExists = true;     // Close: a browser is there to be closed
    // Close: what the window is told to do. GiveUp: asked == "post a close".
    bool asked = false, canClose = false, hideAndCloseBrowser = false, armGiveUp = false;
};

// The arguments follow the member order of Step, as the four trailing bools are told apart by
// position alone.
Step Close(Answer a, bool browser, bool asked, bool canClose, bool hide, bool arm) {
    return {Op::Close, a, browser, asked, canClose, hide, arm};
}
Step Closed() { return {Op::BrowserClosed}; }
// The answer and browser values are only there to reach asked by position; a GiveUp step doesn't
// read them.
Step GiveUp(bool posts) { return {Op::GiveUp, Answer::None, true, posts}; }
Step NoQuestion() { return {Op::NoQuestion}; }

struct Flags {
    bool canClose, closing, exitConfirmed;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
    Flags end;
};

TEST(ExitSequence, FollowsTheWindowsLifecycle) {
    const Answer Y = Answer::Yes, N = Answer::No, X = Answer::None;
    // In the scenario of the silent browser, Yes first gives canClose false with the give-up
    // armed. Giving up then returns true, and the next close passes unasked although browserExists
    // is still true. The last scenario answers No on purpose: the answer must not matter when no
    // question is put.
    const std::vector<Scenario> scenarios = {
        {"no keeps everything and asks again",
         {Close(N, true, true, false, false, false), Close(N, true, true, false, false, false)},
         {false, false, false}},
        {"yes hides, closes the browser once and waits for it",
         {Close(Y, true, true, false, true, true)},
         {false, true, true}},
        {"after the browser's report the close goes through without a question",
         {Close(Y, true, true, false, true, true), Closed(),
          Close(X, false, false, true, false, false)},
         {true, true, true}},
        {"a second close while the browser closes does nothing",
         {Close(Y, true, true, false, true, true), Close(X, true, false, false, false, false),
          Close(X, true, false, false, false, false)},
         {false, true, true}},
        {"browser closing by itself, yes: closes at once",
         {Closed(), Close(Y, false, true, true, true, false)},
         {true, true, true}},
        {"browser closing by itself, no: stays; a later yes closes at once",
         {Closed(), Close(N, false, true, false, false, false),
          Close(Y, false, true, true, true, false)},
         {true, true, true}},
        {"yes while no browser exists closes at once",
         {Close(Y, false, true, true, true, false)},
         {true, true, true}},
        {"a browser that never reports is given up on",
         {Close(Y, true, true, false, true, true), GiveUp(true),
          Close(X, true, false, true, false, false)},
         {true, true, true}},
        {"giving up after the report posts nothing more",
         {Close(Y, true, true, false, true, true), Closed(), GiveUp(false)},
         {true, true, true}},
        {"a close from outside asks nothing and still waits for the browser",
         {NoQuestion(), Close(N, true, false, false, true, true), Closed(),
          Close(N, false, false, true, false, false)},
         {true, true, true}},
    };

    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        TExitSequence seq;
        // All three start as true so that the check below proves Create and Show clear them.
        seq.FCanClose = seq.FClosing = seq.FExitConfirmed = true;  // whatever came before
        seq.Create();
        seq.Show();
        ASSERT_FALSE(seq.FCanClose || seq.FClosing || seq.FExitConfirmed);

        for (size_t i = 0; i < s.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& st = s.steps[i];
            switch (st.op) {
            case Op::Close: {
                // Set only when the sequence really calls the question, independently of what it
                // reports in r.asked. Comparing both with the step catches a question that is
                // reported but not put, or put but not reported.
                bool questionShown = false;
                auto r = seq.QueryClose(
                    [&] {
                        questionShown = true;
                        return st.answer == Answer::Yes;
                    },
                    st.browserExists);
                EXPECT_EQ(r.asked, st.asked);
                EXPECT_EQ(questionShown, st.asked);
                EXPECT_EQ(r.canClose, st.canClose);
                EXPECT_EQ(r.hideAndCloseBrowser, st.hideAndCloseBrowser);
                EXPECT_EQ(r.armGiveUp, st.armGiveUp);
                break;
            }
            case Op::BrowserClosed:
                seq.BrowserClosed();
                // The report alone must permit closing, even before the user has confirmed
                // anything.
                EXPECT_TRUE(seq.FCanClose);
                break;
            case Op::GiveUp:
                EXPECT_EQ(seq.GiveUpOnBrowser(), st.asked);
                break;
            case Op::NoQuestion:
                seq.ConfirmWithoutAsking();
                break;
            }
        }
        // closing stays true once an exit is confirmed, also after canClose has become true.
        EXPECT_EQ(seq.FCanClose, s.end.canClose);
        EXPECT_EQ(seq.FClosing, s.end.closing);
        EXPECT_EQ(seq.FExitConfirmed, s.end.exitConfirmed);
    }
}


}  // namespace
}  // namespace varnelle
