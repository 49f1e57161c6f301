// Runs on the test's start page (served on 127.0.0.1): tells the service worker where the test
// wants its results.
chrome.runtime.sendMessage({start: location.origin});
