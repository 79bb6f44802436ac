// The settings section: tab column under group headings, the chosen tab's
// title and content, and the Appearance and About tabs.
import { Info, KeyRound, Laptop, LifeBuoy, Lock, Monitor, Moon, Palette, Download, Settings, ShieldCheck, Sun, Timer, Trash2, Users, X } from "lucide-react";
import { useState, type ReactNode } from "react";
import { cn } from "../../components/ui";
import { useLanguage, useLocale, useT, type LanguagePref } from "../../i18n";
import { formatBytes } from "../../lib/format";
import { useNav } from "../../stores/nav";
import { useStatus } from "../../stores/status";
import { useTheme, type Theme } from "../../stores/theme";
import { AccountsSection } from "../archive/Accounts";
import { OptionButton, SectionHead } from "./controls";
import { DevicesTab } from "./DevicesTab";
import { ImportMailSection } from "./ImportMail";
import { PurgeTab } from "./PurgeTab";
import { RetentionTab } from "./RetentionTab";
import { SecurityTab } from "./SecurityTab";

export type SettingsTab = "appearance" | "security" | "devices" | "accounts" | "purge" | "retention" | "about";

const TAB_TITLE: Record<SettingsTab, string> = {
  appearance: "settings.tab.appearance",
  security: "settings.tab.security",
  devices: "settings.tab.devices",
  accounts: "settings.tab.accounts",
  purge: "settings.tab.purge",
  retention: "settings.tab.retention",
  about: "settings.tab.about",
};

const GROUPS: { key: string; tabs: { id: SettingsTab; icon: ReactNode }[] }[] = [
  {
    key: "settings.group.general",
    tabs: [
      { id: "appearance", icon: <Palette className="size-4" aria-hidden /> },
      { id: "security", icon: <Lock className="size-4" aria-hidden /> },
      { id: "devices", icon: <Laptop className="size-4" aria-hidden /> },
    ],
  },
  {
    key: "settings.group.mail",
    tabs: [
      { id: "accounts", icon: <Users className="size-4" aria-hidden /> },
      { id: "purge", icon: <Trash2 className="size-4" aria-hidden /> },
      { id: "retention", icon: <Timer className="size-4" aria-hidden /> },
    ],
  },
  { key: "settings.group.about", tabs: [{ id: "about", icon: <Info className="size-4" aria-hidden /> }] },
];

export function SettingsPane() {
  const t = useT();
  const close = useNav((s) => s.closeSettings);
  // Mounted each time the settings open, so they open at Appearance unless they were
  // opened for a tab (the sidebar's "sign in again" opens Accounts).
  const target = useNav((s) => s.settingsTarget);
  const [tab, setTab] = useState<SettingsTab>(target?.tab ?? "appearance");
  let content: ReactNode;
  if (tab === "accounts")
    content = (
      <div className="space-y-8">
        <AccountsSection focus={target?.tab === "accounts" ? target.account : undefined} />
        <ImportMailSection />
      </div>
    );
  else if (tab === "security") content = <SecurityTab />;
  else if (tab === "devices") content = <DevicesTab />;
  else if (tab === "purge") content = <PurgeTab />;
  else if (tab === "retention") content = <RetentionTab />;
  else if (tab === "about") content = <AboutTab />;
  else content = <AppearanceTab />;
  return (
    <div className="flex min-w-0 flex-1" data-testid="pane-settings">
      <aside className="flex w-60 shrink-0 flex-col border-r border-border bg-sidebar" data-region="settings-tabs">
        <div className="flex h-12 shrink-0 items-center gap-2 border-b border-border px-4 text-sm font-semibold">
          <Settings className="size-4 text-muted-foreground" aria-hidden />
          <span className="truncate">{t("settings.title")}</span>
        </div>
        <nav className="min-h-0 flex-1 space-y-4 overflow-y-auto p-2" aria-label={t("settings.title")}>
          {GROUPS.map((g) => (
            <div key={g.key} className="space-y-0.5">
              <div className="px-2 pb-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{t(g.key)}</div>
              {g.tabs.map((x) => (
                <button
                  key={x.id}
                  type="button"
                  onClick={() => setTab(x.id)}
                  aria-current={tab === x.id ? "page" : undefined}
                  data-tab={x.id}
                  className={cn(
                    "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm transition-colors",
                    "focus-visible:outline-2 focus-visible:outline-ring",
                    tab === x.id ? "bg-primary/10 font-medium text-primary" : "text-foreground hover:bg-muted",
                  )}
                >
                  {x.icon}
                  <span className="truncate">{t(TAB_TITLE[x.id])}</span>
                </button>
              ))}
            </div>
          ))}
        </nav>
      </aside>
      <section className="flex min-w-0 flex-1 flex-col" data-region="settings-content">
        <div className="flex h-12 shrink-0 items-center border-b border-border px-6">
          <h1 className="min-w-0 flex-1 truncate text-sm font-semibold">{t(TAB_TITLE[tab])}</h1>
          <button
            type="button"
            onClick={close}
            aria-label={t("settings.close")}
            title={t("settings.close")}
            className="flex size-8 items-center justify-center rounded-md text-muted-foreground hover:bg-muted hover:text-foreground focus-visible:outline-2 focus-visible:outline-ring"
          >
            <X className="size-4" />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto">
          <div className="mx-auto max-w-[48rem] p-6" data-testid={"settings-" + tab}>
            {content}
          </div>
        </div>
      </section>
    </div>
  );
}

function AppearanceTab() {
  const t = useT();
  const theme = useTheme((s) => s.theme);
  const setTheme = useTheme((s) => s.setTheme);
  const pref = useLanguage((s) => s.pref);
  const setPref = useLanguage((s) => s.setPref);
  const themes: { id: Theme; key: string; icon: ReactNode }[] = [
    { id: "light", key: "appearance.theme.light", icon: <Sun className="size-5" aria-hidden /> },
    { id: "dark", key: "appearance.theme.dark", icon: <Moon className="size-5" aria-hidden /> },
    { id: "system", key: "appearance.theme.system", icon: <Monitor className="size-5" aria-hidden /> },
  ];
  const langs: { id: LanguagePref; key: string }[] = [
    { id: "ro", key: "appearance.lang.ro" },
    { id: "en", key: "appearance.lang.en" },
    { id: "auto", key: "appearance.lang.auto" },
  ];
  return (
    <div className="space-y-8">
      <div className="space-y-3">
        <SectionHead title={t("appearance.themeTitle")} desc={t("appearance.themeDesc")} />
        <div className="grid grid-cols-3 gap-3">
          {themes.map((x) => (
            <OptionButton key={x.id} chosen={theme === x.id} onClick={() => setTheme(x.id)} className="py-4">
              {x.icon}
              {t(x.key)}
            </OptionButton>
          ))}
        </div>
      </div>
      <div className="space-y-3">
        <SectionHead title={t("appearance.langTitle")} desc={t("appearance.langDesc")} />
        <div className="grid grid-cols-3 gap-3">
          {langs.map((l) => (
            <OptionButton key={l.id} chosen={pref === l.id} onClick={() => void setPref(l.id)}>
              {t(l.key)}
            </OptionButton>
          ))}
        </div>
      </div>
    </div>
  );
}

function AboutTab() {
  const t = useT();
  const locale = useLocale();
  const status = useStatus((s) => s.status);
  const name = status?.brand?.name || t("brand.name");
  const cells: { key: string; value: string; mono?: boolean }[] = [
    { key: "about.archiveId", value: status?.archiveId || "—", mono: true },
    { key: "about.version", value: status?.version || "dev" },
    { key: "about.serverUrl", value: status?.serverUrl || "—" },
    { key: "about.stored", value: formatBytes(status?.quota?.storedBytes ?? 0, locale) },
    { key: "about.quota", value: formatBytes(status?.quota?.quotaBytes ?? 0, locale) },
  ];
  const principles: { key: string; icon: ReactNode }[] = [
    { key: "about.principle.key", icon: <KeyRound className="size-4" aria-hidden /> },
    { key: "about.principle.export", icon: <Download className="size-4" aria-hidden /> },
    { key: "about.principle.recovery", icon: <LifeBuoy className="size-4" aria-hidden /> },
  ];
  return (
    <div className="space-y-6">
      <div className="flex items-center gap-3">
        <div className="flex size-10 items-center justify-center rounded-lg bg-primary/10 text-primary">
          <ShieldCheck className="size-5" aria-hidden />
        </div>
        <div>
          <div className="font-semibold">{name}</div>
          <div className="text-sm text-muted-foreground">{t("about.subtitle")}</div>
        </div>
      </div>
      <dl className="grid grid-cols-2 gap-3">
        {cells.map((c) => (
          <div key={c.key} className="min-w-0 rounded-lg border border-border bg-card px-3 py-2">
            <dt className="text-xs text-muted-foreground">{t(c.key)}</dt>
            <dd className={cn("truncate text-sm", c.mono && "font-mono")} title={c.value}>
              {c.value}
            </dd>
          </div>
        ))}
      </dl>
      <ul className="space-y-2">
        {principles.map((p) => (
          <li key={p.key} className="flex items-start gap-2 text-sm">
            <span className="mt-0.5 text-primary">{p.icon}</span>
            {t(p.key)}
          </li>
        ))}
      </ul>
    </div>
  );
}
