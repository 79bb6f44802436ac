// What the interface says after it saved a file for the user: where it went, with
// "Open" and "Show in folder".
import { api } from "./api";
import { toast } from "../stores/toast";

type T = (key: string, vars?: Record<string, string | number>) => string;

/** The folder part of a saved file's path ("/home/ana/Downloads/x.eml" → "/home/ana/Downloads"). */
export function folderOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at > 0 ? path.slice(0, at) : "/";
}

export function savedToast(t: T, path: string): void {
  const failed = (err: unknown) => {
    toast(t("saved.openFailed"), "error", { detail: err instanceof Error ? err.message : undefined });
  };
  toast(t("saved.savedIn", { folder: folderOf(path) }), "success", {
    detail: path,
    actions: [
      {
        label: t("saved.open"),
        run: () =>
          api()
            .call("/openSaved", { Path: path })
            // A program or launcher is not opened: say what it really is.
            .then((r) => {
              if (r && !r.opened) toast(t("saved.heldProgram", { kind: r.kind ?? "" }), "error", { detail: path });
            })
            .catch(failed),
      },
      { label: t("saved.showInFolder"), run: () => api().call("/showInFolder", { Path: path }).then(() => undefined, failed) },
    ],
  });
}
