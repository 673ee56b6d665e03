// The kiosk account's Firefox preferences. kdr-install writes this file; the kiosk browser
// copies it into the kiosk profile (as user.js) at every start of Firefox, so these hold
// whatever the profile was left with.

// A crash or a kill brings no session-restore page, and crashes at startup no offer of
// troubleshoot mode: the kiosk browser starts Firefox again on the waiting page.
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("toolkit.startup.max_resumed_crashes", -1);
// A page cannot hold Firefox open with a "leave this page?" question when it is stopped.
user_pref("dom.disable_beforeunload", true);
// No first-run, what's-new or privacy-notice page, and no default-browser question.
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);
user_pref("browser.shell.checkDefaultBrowser", false);
// Keys that would end Firefox or put its own panels over the page: Ctrl+Q, Alt (menu bar),
// "/" and "'" (find bar), the developer tools; no translation offer over a page either.
user_pref("browser.quitShortcut.disabled", true);
user_pref("ui.key.menuAccessKeyFocuses", false);
user_pref("accessibility.typeaheadfind.manual", false);
user_pref("devtools.policy.disabled", true);
user_pref("browser.translations.enable", false);
// userChrome.css hides the bars, also before kiosk mode has made the window full-screen.
user_pref("toolkit.legacyUserProfileCustomizations.stylesheets", true);
