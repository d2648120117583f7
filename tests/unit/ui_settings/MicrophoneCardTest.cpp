// The microphone card of the Transcription panel: what its picker offers for each stored choice, the
// choice going into the form, and the level measured only while the card shows and no dictation records.
#include "SettingsTestRig.h"

#include "services/audio/MicrophoneProbe.h"
#include "support/WaitUntil.h"
#include "ui/settings/MicrophoneCard.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QProgressBar>

using namespace talvex;
using namespace talvex::settingstest;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

const QString builtIn = QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo");
const QString webcam = QStringLiteral("alsa_input.usb-046d_HD_Webcam_C615-02.mono-fallback");

QStringList items(const QComboBox& picker) {
    QStringList texts;
    for (int i = 0; i < picker.count(); ++i) {
        texts << picker.itemText(i);
    }
    return texts;
}

class MicrophoneCardTest : public ::testing::Test {
protected:
    // The window on the Transcription panel, with `stored` as the stored choice.
    void open(const QString& stored) {
        // The choice and the key are in place before build(), because the model is made from what
        // is stored at that moment.
        w.rig.store->setValue(QString::fromLatin1(settingskeys::microphone), stored);
        w.rig.seedApiKey(QStringLiteral("gsk_good"));
        // The count is taken before the view exists, so the wait below needs a listing made for
        // this view. A second open() in the same test starts with a count above zero, and waiting
        // for just one listing would then pass at once.
        const int listed = w.pickerMicrophone->listings.load();
        w.build();
        w.grant(true, true, true);
        view = std::make_unique<SettingsView>(*w.model);
        view->show();
        part<QAbstractButton>(*view, "tab_transcription")->click();
        // The card belongs to the view, so this pointer is good only until view.reset(); the next
        // open() looks it up again.
        card = view->findChild<settingsui::MicrophoneCard*>(QStringLiteral("microphoneCard"));
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(waitUntil([&] { return w.pickerMicrophone->listings.load() > listed; }));
        settle(50); // the list's way back to this thread
    }
    QComboBox& picker() { return *card->picker(); }
    // Delivers one tone and waits for the meter to pass 50, as the level need not reach the meter
    // before deliver() returns. False means that this single delivery never pushed the meter that
    // high in the time allowed.
    bool loudLevelShown() {
        w.pickerMicrophone->deliver(fakes::Signal::tone(48000, 1, 4800, 440, 0.5f));
        return waitUntil([&] { return card->meter()->value() > 50; }, 1000);
    }

    WindowRig w;
    // Declared after w so that it is destroyed first: the view is built on the model that w owns.
    std::unique_ptr<SettingsView> view;
    settingsui::MicrophoneCard* card = nullptr;
};

TEST_F(MicrophoneCardTest, OffersSystemDefaultFirstThenTheSourcesAndKeepsAChoiceThatIsNotConnected) {
    const QString systemDefault = settingsui::MicrophoneCard::systemDefaultText();
    const QString builtInText = QStringLiteral("Built-in Audio Analog Stereo");
    const QString webcamText = QStringLiteral("HD Webcam C615 Mono");
    struct Case {
        QString stored;
        QStringList offered;
        QString selected;
    };
    // An empty choice selects the first entry, and a listed id selects its readable name. An id
    // that is not among the sources is appended under the raw id with a suffix, so
    // "bluez_input.headset" makes the list four entries long instead of three.
    const Case cases[] = {
        {QString(), {systemDefault, builtInText, webcamText}, systemDefault},
        {webcam, {systemDefault, builtInText, webcamText}, webcamText},
        {QStringLiteral("bluez_input.headset"),
         {systemDefault, builtInText, webcamText, QStringLiteral("bluez_input.headset (not connected)")},
         QStringLiteral("bluez_input.headset (not connected)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        open(c.stored);
        EXPECT_EQ(items(picker()), c.offered);
        EXPECT_EQ(picker().currentText(), c.selected);
        // The form keeps the bare id, even where the picker shows it with "(not connected)" after
        // it.
        EXPECT_EQ(view->form().microphone, c.stored) << "showing the list changes nothing";
        // The next open() has build() replace the model this view was made on, so the view has to
        // go first.
        view.reset();
    }
}

TEST_F(MicrophoneCardTest, AChoiceGoesIntoTheFormAndIsStoredBySaving) {
    open(QString());
    // Entries are found by the source id they carry as data, not by their text. An id that the
    // rig's input does not list gives -1, which leaves the picker with nothing selected.
    picker().setCurrentIndex(picker().findData(webcam));
    EXPECT_EQ(view->form().microphone, webcam);
    view->save();
    // The key check can still be running when save() returns, so the stored values are read only
    // after it has ended.
    ASSERT_TRUE(waitUntil([&] { return !w.model->isValidatingKey(); }));
    // stored() loads the settings afresh, while the next line asks the running model; a save has
    // to reach both.
    EXPECT_EQ(w.stored().microphone, webcam);
    EXPECT_EQ(w.model->settings().microphone, webcam);

    // The first entry stands for an empty id. This edit is not saved, so only the form is
    // compared.
    picker().setCurrentIndex(0);
    EXPECT_EQ(view->form().microphone, QString()) << "System default";
}

TEST_F(MicrophoneCardTest, TheLevelOfTheSelectedSourceShowsWhileTheCardIsOnScreen) {
    open(builtIn);
    ASSERT_TRUE(waitUntil([&] { return w.pickerMicrophone->recording(); }));
    EXPECT_EQ(w.pickerMicrophone->recordingFrom(), builtIn);
    EXPECT_TRUE(card->measuring());
    EXPECT_TRUE(loudLevelShown());

    // Another choice is measured at once.
    picker().setCurrentIndex(picker().findData(webcam));
    // Waits for the source and not just for recording(), which could still be true from the
    // built-in microphone.
    ASSERT_TRUE(waitUntil([&] { return w.pickerMicrophone->recordingFrom() == webcam; }));
    EXPECT_TRUE(loudLevelShown());

    // Another tab: nothing is measured, and nothing of the picker's input is kept.
    part<QAbstractButton>(*view, "tab_general")->click();
    ASSERT_TRUE(waitUntil([&] { return !w.pickerMicrophone->recording(); }));
    EXPECT_FALSE(card->measuring());
    EXPECT_EQ(card->meter()->value(), 0);
    // One reference is the rig's own member and the other is the copy captured by
    // makePickerMicrophone in build(). Anything still holding the input after the card is hidden
    // would raise the count to 3.
    EXPECT_EQ(w.pickerMicrophone.use_count(), 2) << "held by the test and the model's factory only";

    part<QAbstractButton>(*view, "tab_transcription")->click();
    ASSERT_TRUE(waitUntil([&] { return w.pickerMicrophone->recording(); }));
    // The first listing came from open() and the second from the return to this tab.
    EXPECT_EQ(w.pickerMicrophone->listings.load(), 2) << "listed again when shown again";

    // Closing only hides the window and the view object lives on, so the recording has to stop
    // without help from a destructor.
    view->close();
    ASSERT_TRUE(waitUntil([&] { return !w.pickerMicrophone->recording(); }));
}

TEST_F(MicrophoneCardTest, ADictationStopsTheLevelAndItComesBackAfterwards) {
    open(QString());
    ASSERT_TRUE(waitUntil([&] { return w.pickerMicrophone->recording(); }));
    w.rig.hotKeys->keyDown();
    ASSERT_TRUE(waitUntil([&] { return w.model->isDictating(); }));
    EXPECT_TRUE(waitUntil([&] { return !w.pickerMicrophone->recording(); }));
    EXPECT_FALSE(card->measuring());
    // A level still on its way from before the stop is not shown.
    w.pickerMicrophone->deliver(fakes::Signal::tone(48000, 1, 4800, 440, 0.5f));
    // A fixed pause is needed because the meter is expected to stay at 0: waiting until it reads 0
    // would succeed before a late level had any chance to arrive.
    settle(100);
    EXPECT_EQ(card->meter()->value(), 0);

    w.rig.hotKeys->keyUp();
    ASSERT_TRUE(waitUntil([&] { return !w.model->isDictating(); }));
    // Nothing touches the card here; the end of the dictation alone has to bring the measuring
    // back.
    EXPECT_TRUE(waitUntil([&] { return w.pickerMicrophone->recording(); }));
    EXPECT_TRUE(loudLevelShown());
}

TEST_F(MicrophoneCardTest, AChoiceThatIsNotConnectedIsNotMeasuredAsIfItWereTheDefault) {
    open(QStringLiteral("bluez_input.headset"));
    auto* problem = part<QLabel>(*view, "microphoneProblem");
    ASSERT_TRUE(waitUntil([&] { return shown(problem); }));
    EXPECT_EQ(problem->text(), MicrophoneProbe::notConnectedMessage());
    // Falling back to the default source would show up here as a recording in progress.
    EXPECT_FALSE(w.pickerMicrophone->recording());
    EXPECT_EQ(card->meter()->value(), 0);

    // Back to one that is there: measured, and the note goes.
    picker().setCurrentIndex(0);
    ASSERT_TRUE(waitUntil([&] { return w.pickerMicrophone->recording(); }));
    EXPECT_FALSE(shown(problem));
}

TEST_F(MicrophoneCardTest, AListThatCannotBeHadKeepsTheStoredChoiceAndSaysWhy) {
    // Both failures are set before open(), since the card asks for the list once it is shown.
    // open() also relies on a failed listing being counted, or its wait would run out.
    w.pickerMicrophone->listFailure = QStringLiteral("Could not connect to the sound server.");
    w.pickerMicrophone->failure = QStringLiteral("Could not connect to the sound server.");
    open(webcam);
    auto* problem = part<QLabel>(*view, "microphoneProblem");
    ASSERT_TRUE(waitUntil([&] { return shown(problem); }));
    EXPECT_EQ(problem->text(), QStringLiteral("Could not connect to the sound server."));
    // Without a list there is no readable name for the webcam, and no ground for calling it not
    // connected, so its bare id follows the system default.
    EXPECT_EQ(items(picker()), (QStringList{settingsui::MicrophoneCard::systemDefaultText(), webcam}));
    EXPECT_EQ(picker().currentData().toString(), webcam);
}

} // namespace
