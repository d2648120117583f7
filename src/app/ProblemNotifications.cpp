/*
 * Compares the model's state with what was last told about each problem, and shows or withdraws
 * desktop notifications accordingly. Model signals queue update(), which passes each problem to
 * raise() or settle(); both work on told_, which keeps repeats quiet. A pressed button comes back
 * through act(), which looks at the model again before it retries or copies.
 */
#include "app/ProblemNotifications.h"

#include "app/AppModel.h"
#include "models/Logging.h"

namespace talvex {

ProblemNotifications::ProblemNotifications(AppModel& model, std::shared_ptr<Notifier> notifier, Views views,
                                           QObject* parent)
    : QObject(parent), model_(model), notifier_(std::move(notifier)), views_(std::move(views)) {
    notifier_->setActionHandler([this](const QString& key, const QString& actionId) { act(key, actionId); });
    // Queued: the model finishes its own change (a failure sets the message, then the kept recording)
    // before the notification is written from it.
    const auto later = [this] {
        // Several signals in a row queue several updates; when the state is the same, the later
        // ones find their text in told_ and send nothing.
        QMetaObject::invokeMethod(this, &ProblemNotifications::update, Qt::QueuedConnection);
    };
    connect(&model_, &AppModel::hasUsableShortcutChanged, this, later);
    connect(&model_, &AppModel::errorMessageChanged, this, later);
    connect(&model_, &AppModel::hasMicrophonePermissionChanged, this, later);
    connect(&model_, &AppModel::canRetryChanged, this, later);
    connect(&model_, &AppModel::undeliveredTextChanged, this, later);
    connect(&model_, &AppModel::isDictatingChanged, this, later);
    // Called directly, so a problem that exists at construction is told without waiting for a
    // signal.
    update();
}

QString ProblemNotifications::key(Problem problem) {
    switch (problem) {
    case Problem::shortcut:
        return QStringLiteral("shortcut");
    case Problem::keyring:
        return QStringLiteral("keyring");
    case Problem::microphone:
        return QStringLiteral("microphone");
    case Problem::dictation:
        return QStringLiteral("dictation");
    }
    return {};
}

void ProblemNotifications::update() {
    // An unusable shortcut without a stated reason is not raised, because the body is built from
    // that reason.
    if (!model_.hasUsableShortcut() && !model_.shortcutProblem().isEmpty()) {
        raise(Problem::shortcut, QStringLiteral("The dictation shortcut does not work"),
              model_.shortcutProblem() + QStringLiteral(" Start TalvexVoice again to open its settings."),
              {});
    } else {
        settle(Problem::shortcut);
    }

    // The keyring problem is recognised by the exact error text, so it settles as soon as the
    // message is dismissed or another one takes its place.
    if (model_.errorMessage() == QLatin1String(messages::keyringReadFailed)) {
        raise(Problem::keyring, QStringLiteral("TalvexVoice cannot read its API key"),
              QStringLiteral(
                  "The system keyring did not give the API keys: unlock it (Passwords and Keys), then "
                  "dictate again."),
              {});
    } else {
        settle(Problem::keyring);
    }

    if (!model_.hasMicrophonePermission()) {
        raise(Problem::microphone, QStringLiteral("No microphone"),
              QStringLiteral("TalvexVoice finds no microphone: connect one, or choose an input in the sound "
                             "settings."),
              {});
    } else {
        settle(Problem::microphone);
    }

    // A new recording replaces what the last failure kept.
    const bool kept = !model_.isDictating() && (model_.canRetry() || !model_.undeliveredText().isEmpty());
    if (kept) {
        QList<NotificationAction> actions;
        if (model_.canRetry()) {
            actions.append({QString::fromLatin1(retryAction), QStringLiteral("Retry")});
        }
        if (!model_.undeliveredText().isEmpty()) {
            actions.append({QString::fromLatin1(copyTextAction), QStringLiteral("Copy Text")});
        }
        // The message can be gone while the recording or text is still kept, hence the general
        // sentence.
        const QString body =
            model_.errorMessage().isEmpty() ? QStringLiteral("The dictation failed.") : model_.errorMessage();
        raise(Problem::dictation, QStringLiteral("Dictation failed"), body, actions);
    } else {
        settle(Problem::dictation);
    }
}

void ProblemNotifications::raise(Problem problem, const QString& title, const QString& body,
                                 QList<NotificationAction> actions) {
    // The same problem in the same words was told already; new words (another reason) are a change. A
    // failed dictation's message is dismissed after a while: what it kept is the problem, not the words.
    QString identity = problem == Problem::dictation ? QString() : body;
    // The action ids belong to the identity: a dictation that offered only Retry and now offers
    // Copy Text too goes from "\nretry" to "\nretry\ncopy-text" and is told again.
    for (const NotificationAction& action : actions) {
        identity += QLatin1Char('\n') + action.id;
    }
    const auto told = told_.find(problem);
    if (told != told_.end() && told->second == identity) {
        return;
    }
    // Recorded before the window check, so closing the window later does not send a notification
    // for the same words.
    told_[problem] = identity;
    const bool popover = views_.popoverShowing && views_.popoverShowing();
    const bool settings = problem != Problem::dictation && views_.settingsShowing && views_.settingsShowing();
    if (popover || settings) {
        // On screen already: the user sees it there, and it counts as told.
        qCDebug(lcUi, "notification %s: not sent, a window shows it", qPrintable(key(problem)));
        return;
    }
    // Cleared only after the identity is built, so a change in what was kept still counts as new
    // on a desktop without buttons.
    if (!notifier_->supportsActions()) {
        actions.clear();
    }
    qCInfo(lcUi, "notification %s sent", qPrintable(key(problem)));
    notifier_->show(key(problem), title, body, actions);
}

// Forgetting the entry lets the same words be told again when the problem returns. For a problem
// that is not current, erase() gives 0 and nothing is withdrawn, so update() may call this on each
// run.
void ProblemNotifications::settle(Problem problem) {
    if (told_.erase(problem) > 0) {
        notifier_->withdraw(key(problem));
    }
}

void ProblemNotifications::act(const QString& key, const QString& actionId) {
    // The parameter hides the static key(), so the call has to be qualified.
    if (key != ProblemNotifications::key(Problem::dictation)) {
        return;
    }
    qCInfo(lcUi, "notification action %s", qPrintable(actionId));
    // The notification can be older than the model's state, so the button counts only while there
    // is still something to retry.
    if (actionId == QLatin1String(retryAction) && model_.canRetry()) {
        model_.retryDictation();
    } else if (actionId == QLatin1String(copyTextAction) && !model_.undeliveredText().isEmpty()) {
        if (views_.copyText) {
            views_.copyText(model_.undeliveredText());
        }
        model_.dismissUndeliveredText();
    }
}

} // namespace talvex
