// The controls every settings tab shares: a section heading and a selectable option.
// Kept apart from SettingsPane so the tabs need not import the pane that holds them.
import { Check } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "../../components/ui";

/** A heading with its description, as every settings block starts. */
export function SectionHead({ title, desc }: { title: ReactNode; desc?: ReactNode }) {
  return (
    <div className="space-y-1">
      <h2 className="text-base font-semibold">{title}</h2>
      {desc && <p className="text-sm text-muted-foreground">{desc}</p>}
    </div>
  );
}

/** A selectable card or chip; `chosen` marks it with a check. */
export function OptionButton({
  chosen,
  onClick,
  children,
  className,
  disabled,
}: {
  chosen: boolean;
  onClick: () => void;
  children: ReactNode;
  className?: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      aria-pressed={chosen}
      className={cn(
        "relative flex items-center gap-2 rounded-lg border px-3 py-2 text-sm transition-colors",
        "focus-visible:outline-2 focus-visible:outline-ring disabled:opacity-50",
        chosen ? "border-primary bg-primary/10 font-medium text-primary" : "border-border bg-card hover:bg-muted",
        className,
      )}
    >
      {children}
      {chosen && <Check className="ml-auto size-4" aria-hidden />}
    </button>
  );
}
