// While an import, export or restore runs: messages, bytes, rate and time left.
import { useLocale, useT } from "../../i18n";
import { formatBytes, formatNumber } from "../../lib/format";
import { transferParts } from "../../lib/transfer";
import { useStatus } from "../../stores/status";

export function TransferLine() {
  const t = useT();
  const locale = useLocale();
  const transfer = useStatus((s) => s.status?.transfer);
  const parts = transferParts(transfer);
  if (!transfer || !parts) return null;
  const text = parts.map((p) => {
    switch (p.key) {
      case "transfer.messages":
        return t(p.key, { done: formatNumber(p.done, locale), total: formatNumber(p.total, locale) });
      case "transfer.messagesSoFar":
        return t(p.key, { done: formatNumber(p.done, locale) });
      case "transfer.bytes":
        return t(p.key, { done: formatBytes(p.done, locale), total: formatBytes(p.total, locale) });
      case "transfer.rate":
        return t(p.key, { rate: formatBytes(p.perSecond, locale) });
      default:
        return t(p.key, { n: formatNumber(p.n, locale) });
    }
  });
  const kind = transfer.kind === "export" || transfer.kind === "restore" ? transfer.kind : "import";
  return (
    <span className="block w-full text-xs text-muted-foreground" data-testid="transfer-line" role="status">
      {t(`transfer.${kind}`)}: {text.join(" · ")}
    </span>
  );
}
