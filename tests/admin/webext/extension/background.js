// Asks the host that setup registered for the plug-in's "Version" and posts
// the answer (or Chromium's error) to the test's report address, which
// report.js (written by the test) names.
importScripts("report.js");

chrome.runtime.sendNativeMessage("org.vemox.plugin", {text: "getproperty version"}, (reply) => {
  const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : "";
  fetch(REPORT_URL, {method: "POST", body: JSON.stringify({reply: reply === undefined ? null : reply, error})});
});
