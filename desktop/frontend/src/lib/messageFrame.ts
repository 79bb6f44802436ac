// The document an archived message's HTML is shown in. The frame that holds it has
// every sandbox restriction on (no scripts, forms, pop-ups, same-origin access or
// navigation) and no referrer; its own Content-Security-Policy forbids every load but
// data: URLs, so remote images, style sheets and fonts (tracking pixels among them)
// are never fetched. Images the message carries itself arrive from the local API as
// data: URLs and are shown.

/** The message document's own policy: nothing from the network, only data: images, fonts and media. */
export const MESSAGE_FRAME_POLICY =
  "default-src 'none'; img-src data:; media-src data:; font-src data:; style-src 'unsafe-inline'; form-action 'none'; base-uri 'none'";

/** The frame's sandbox attribute: every restriction on. */
export const MESSAGE_FRAME_SANDBOX = "";

/**
 * The srcdoc of the message frame: the policy and a no-referrer rule come first, so
 * they bind everything the message's HTML contains (a policy of the message's own can
 * only add restrictions), on a white background whatever the interface theme.
 */
export function messageFrameDocument(html: string): string {
  return (
    "<!doctype html><html><head><meta charset=\"utf-8\">" +
    `<meta http-equiv="Content-Security-Policy" content="${MESSAGE_FRAME_POLICY}">` +
    '<meta name="referrer" content="no-referrer">' +
    "<style>html{background:#fff;color:#000}body{margin:12px;font-family:sans-serif;overflow-wrap:anywhere}</style>" +
    "</head><body>" +
    html +
    "</body></html>"
  );
}
