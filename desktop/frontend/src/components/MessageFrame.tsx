import { MESSAGE_FRAME_SANDBOX, messageFrameDocument } from "../lib/messageFrame";

/** An archived message's HTML in a sandboxed frame that loads nothing from the network. */
export function MessageFrame({ html, title, className }: { html: string; title: string; className?: string }) {
  return (
    <iframe
      title={title}
      sandbox={MESSAGE_FRAME_SANDBOX}
      referrerPolicy="no-referrer"
      srcDoc={messageFrameDocument(html)}
      className={className ?? "w-full h-full border-0 bg-white"}
    />
  );
}
