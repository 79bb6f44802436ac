// Building blocks shared by every screen.
import { AlertTriangle, CircleAlert, Eye, EyeOff, Loader2, X } from "lucide-react";
import {
  forwardRef,
  useEffect,
  useId,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type TextareaHTMLAttributes,
} from "react";
import { createPortal } from "react-dom";
import { useLocale, useT } from "../i18n";
import { useToasts } from "../stores/toast";

export function cn(...parts: (string | false | null | undefined)[]): string {
  return parts.filter(Boolean).join(" ");
}

export function Spinner({ className }: { className?: string }) {
  return <Loader2 aria-hidden className={cn("animate-spin-fast shrink-0", className ?? "size-4")} />;
}

type Variant = "default" | "outline" | "ghost" | "destructive";
type Size = "sm" | "md" | "lg";

const variants: Record<Variant, string> = {
  default: "bg-primary text-primary-foreground shadow-sm hover:bg-primary/90",
  outline: "border border-border bg-card text-foreground shadow-sm hover:bg-muted",
  ghost: "text-foreground hover:bg-muted",
  destructive: "bg-destructive text-destructive-foreground shadow-sm hover:bg-destructive/90",
};

const sizes: Record<Size, string> = {
  sm: "h-8 px-3 text-xs rounded-md gap-1.5",
  md: "h-9 px-4 text-sm rounded-md gap-2",
  lg: "h-10 px-5 text-sm rounded-lg gap-2",
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: Variant;
  size?: Size;
  busy?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "md", busy = false, className, children, type = "button", disabled, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      className={cn(
        "inline-flex select-none items-center justify-center whitespace-nowrap font-medium transition-colors",
        "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring",
        "disabled:pointer-events-none disabled:opacity-50",
        variants[variant],
        sizes[size],
        className,
      )}
      {...rest}
    >
      {busy && <Spinner />}
      {children}
    </button>
  );
});

const inputClass =
  "h-9 w-full rounded-md border border-input bg-background px-3 text-sm text-foreground shadow-xs " +
  "placeholder:text-muted-foreground/80 transition-colors " +
  "focus-visible:outline-none focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/30 " +
  "disabled:cursor-not-allowed disabled:opacity-50";

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={cn(inputClass, className)} {...rest} />;
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(
  function TextArea({ className, ...rest }, ref) {
    return <textarea ref={ref} className={cn(inputClass, "h-auto py-2 leading-relaxed", className)} {...rest} />;
  },
);

/** A password field with a show/hide toggle that the Tab key skips. */
export const PasswordInput = forwardRef<HTMLInputElement, Omit<InputHTMLAttributes<HTMLInputElement>, "type">>(
  function PasswordInput({ className, ...rest }, ref) {
    const t = useT();
    const [shown, setShown] = useState(false);
    const label = shown ? t("common.hidePassword") : t("common.showPassword");
    return (
      <div className="relative">
        <input
          ref={ref}
          type={shown ? "text" : "password"}
          autoComplete="off"
          className={cn(inputClass, "pr-10", className)}
          {...rest}
        />
        <button
          type="button"
          tabIndex={-1}
          aria-label={label}
          title={label}
          onClick={() => setShown((s) => !s)}
          className="absolute inset-y-0 right-0 flex w-9 items-center justify-center rounded-r-md text-muted-foreground hover:text-foreground"
        >
          {shown ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
        </button>
      </div>
    );
  },
);

/** A label over a control, with an optional note under it. */
export function Field({
  label,
  htmlFor,
  children,
  note,
}: {
  label: ReactNode;
  htmlFor: string;
  children: ReactNode;
  note?: ReactNode;
}) {
  return (
    <div className="space-y-1.5">
      <label htmlFor={htmlFor} className="block text-sm font-medium text-foreground">
        {label}
      </label>
      {children}
      {note}
    </div>
  );
}

/** A red box with an error text. */
export function ErrorBox({ children }: { children: ReactNode }) {
  return (
    <div
      role="alert"
      className="flex items-start gap-2 rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive"
    >
      <CircleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
      <div className="min-w-0 break-words">{children}</div>
    </div>
  );
}

/** An amber box with a warning. */
export function WarningBox({ children }: { children: ReactNode }) {
  return (
    <div
      role="status"
      className="flex items-start gap-2 rounded-md border border-warning/40 bg-warning/10 px-3 py-2 text-sm text-foreground"
    >
      <AlertTriangle className="mt-0.5 size-4 shrink-0 text-warning" aria-hidden />
      <div className="min-w-0">{children}</div>
    </div>
  );
}

/**
 * A bar of `value` (0..1). `indeterminate`: work is going on but how far it is not
 * known yet (a browser that tells an upload's progress only at its end); the bar
 * then moves without a value.
 */
export function ProgressBar({
  value,
  tone = "primary",
  className,
  label,
  indeterminate = false,
}: {
  value: number;
  tone?: "primary" | "warning" | "destructive";
  className?: string;
  label?: string;
  indeterminate?: boolean;
}) {
  const fraction = Math.min(1, Math.max(0, Number.isFinite(value) ? value : 0));
  const fill = { primary: "bg-primary", warning: "bg-warning", destructive: "bg-destructive" }[tone];
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : Math.round(fraction * 100)}
      className={cn("h-2 w-full overflow-hidden rounded-full bg-muted", className)}
    >
      {indeterminate ? (
        <div className={cn("h-full w-1/3 rounded-full animate-progress-slide motion-reduce:animate-none", fill)} />
      ) : (
        <div className={cn("h-full rounded-full transition-[width] duration-500", fill)} style={{ width: `${fraction * 100}%` }} />
      )}
    </div>
  );
}

export function EmptyState({
  icon,
  title,
  description,
  action,
}: {
  icon: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">
      <div className="flex size-14 items-center justify-center rounded-full bg-muted text-muted-foreground">{icon}</div>
      <div className="space-y-1">
        <h3 className="text-base font-semibold">{title}</h3>
        {description && <p className="max-w-sm text-sm text-muted-foreground">{description}</p>}
      </div>
      {action}
    </div>
  );
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

const openDialogs: symbol[] = [];

/**
 * A modal dialog. Escape, a click on the backdrop and the corner button call
 * `onClose`. The Tab key stays inside the dialog; focus returns to where it was
 * when the dialog closes.
 */
export function Dialog({
  open,
  onClose,
  title,
  description,
  children,
  footer,
  className,
  initialFocus,
}: {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  className?: string;
  initialFocus?: React.RefObject<HTMLElement | null>;
}) {
  const t = useT();
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const el = panel.current;
    const target = initialFocus?.current ?? el?.querySelector<HTMLElement>("[data-autofocus]") ?? el;
    target?.focus();
    // Only the topmost of stacked dialogs (a question over an editor) takes keys.
    const token = Symbol("dialog");
    openDialogs.push(token);
    const onKey = (e: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== token) return;
      if (e.key === "Escape") {
        e.stopPropagation();
        closeRef.current();
      } else if (e.key === "Tab" && el) {
        const items = Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE));
        if (items.length === 0) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (e.shiftKey && (document.activeElement === first || document.activeElement === el)) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      openDialogs.splice(openDialogs.indexOf(token), 1);
      before?.focus?.();
    };
  }, [open, initialFocus]);

  if (!open) return null;
  return createPortal(
    <div className="fixed inset-0 z-50 flex items-center justify-center p-4">
      <div className="absolute inset-0 bg-black/50 backdrop-blur-sm" onClick={() => closeRef.current()} aria-hidden />
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descId : undefined}
        tabIndex={-1}
        className={cn(
          "relative flex max-h-[calc(100vh-2rem)] w-full max-w-md animate-dialog-in flex-col rounded-xl border border-border bg-card text-card-foreground shadow-2xl outline-none",
          className,
        )}
      >
        <div className="flex items-start gap-3 px-6 pt-5 pb-3">
          <div className="min-w-0 flex-1 space-y-1">
            <h2 id={titleId} className="text-lg leading-tight font-semibold">
              {title}
            </h2>
            {description && (
              <p id={descId} className="text-sm text-muted-foreground">
                {description}
              </p>
            )}
          </div>
          <button
            type="button"
            onClick={() => closeRef.current()}
            aria-label={t("common.close")}
            title={t("common.close")}
            className="-mt-1 -mr-2 flex size-8 items-center justify-center rounded-md text-muted-foreground hover:bg-muted hover:text-foreground"
          >
            <X className="size-4" />
          </button>
        </div>
        {children && <div className="min-h-0 flex-1 overflow-y-auto px-6 pb-4">{children}</div>}
        {footer && <div className="flex justify-end gap-2 border-t border-border px-6 py-3">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}

/**
 * A question with "Cancel" and a confirm button; optionally a "Don’t ask again"
 * box and content of its own under the message.
 */
export function ConfirmDialog({
  open,
  title,
  message,
  confirmLabel,
  onConfirm,
  onCancel,
  destructive = true,
  emphasized = false,
  dontAskAgain = false,
  busy = false,
  children,
}: {
  open: boolean;
  title: ReactNode;
  message: ReactNode;
  confirmLabel: ReactNode;
  onConfirm: (dontAskAgain: boolean) => void;
  onCancel: () => void;
  destructive?: boolean;
  emphasized?: boolean;
  dontAskAgain?: boolean;
  busy?: boolean;
  children?: ReactNode;
}) {
  const t = useT();
  const [skip, setSkip] = useState(false);
  const boxId = useId();
  useEffect(() => {
    if (open) setSkip(false);
  }, [open]);
  return (
    <Dialog
      open={open}
      onClose={onCancel}
      title={title}
      footer={
        <>
          {/* A destructive confirmation focuses the safe choice, so Enter alone never
              confirms it; any other focuses its action, which Enter then takes. */}
          <Button variant="outline" onClick={onCancel} disabled={busy} data-autofocus={destructive ? true : undefined}>
            {t("common.cancel")}
          </Button>
          <Button
            variant={destructive ? "destructive" : "default"}
            onClick={() => onConfirm(skip)}
            busy={busy}
            data-autofocus={destructive ? undefined : true}
          >
            {confirmLabel}
          </Button>
        </>
      }
    >
      <div className="space-y-4">
        {emphasized ? (
          <div className="flex items-start gap-2 rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive">
            <AlertTriangle className="mt-0.5 size-4 shrink-0" aria-hidden />
            <div>{message}</div>
          </div>
        ) : (
          <p className="text-sm text-muted-foreground">{message}</p>
        )}
        {children}
        {dontAskAgain && (
          <label htmlFor={boxId} className="flex items-center gap-2 text-sm">
            <input
              id={boxId}
              type="checkbox"
              checked={skip}
              onChange={(e) => setSkip(e.target.checked)}
              className="size-4 accent-[var(--primary)]"
            />
            {t("confirm.dontAskAgain")}
          </label>
        )}
      </div>
    </Dialog>
  );
}

export function Toasts() {
  const toasts = useToasts((s) => s.toasts);
  const dismiss = useToasts((s) => s.dismiss);
  // A toast keeps the language it was made in: another language drops them all.
  const locale = useLocale();
  const shownIn = useRef(locale);
  useEffect(() => {
    if (shownIn.current === locale) return;
    shownIn.current = locale;
    for (const x of useToasts.getState().toasts) dismiss(x.id);
  }, [locale, dismiss]);
  const tones = {
    info: "border-border bg-card text-card-foreground",
    success: "border-success/40 bg-card text-card-foreground [&_svg]:text-success",
    error: "border-destructive/40 bg-card text-destructive",
  };
  return createPortal(
    <div className="pointer-events-none fixed inset-x-0 bottom-4 z-[100] flex flex-col items-center gap-2" aria-live="polite">
      {toasts.map((x) =>
        x.actions?.length || x.detail ? (
          <div
            key={x.id}
            role="status"
            data-testid="toast"
            className={cn(
              "pointer-events-auto flex max-w-[min(40rem,calc(100vw-2rem))] animate-dialog-in items-center gap-3 rounded-lg border px-4 py-2 text-sm font-medium shadow-lg",
              tones[x.tone],
            )}
          >
            <span className="min-w-0">
              {x.text}
              {x.detail && <span className="block truncate font-mono text-xs font-normal text-muted-foreground" title={x.detail}>{x.detail}</span>}
            </span>
            {x.actions?.map((a) => (
              <button
                key={a.label}
                type="button"
                className="shrink-0 rounded-md px-2 py-1 text-sm font-semibold text-primary hover:bg-muted focus-visible:outline-2 focus-visible:outline-ring"
                onClick={() => {
                  dismiss(x.id);
                  void a.run();
                }}
              >
                {a.label}
              </button>
            ))}
            <button type="button" aria-label="×" className="shrink-0 text-muted-foreground hover:text-foreground" onClick={() => dismiss(x.id)}>
              ×
            </button>
          </div>
        ) : (
          <button
            key={x.id}
            type="button"
            data-testid="toast"
            onClick={() => dismiss(x.id)}
            className={cn(
              "pointer-events-auto animate-dialog-in rounded-lg border px-4 py-2 text-sm font-medium shadow-lg",
              tones[x.tone],
            )}
          >
            {x.text}
          </button>
        ),
      )}
    </div>,
    document.body,
  );
}
