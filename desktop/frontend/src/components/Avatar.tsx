// A round avatar: the icon of the sender's domain on white when the program
// can serve it, else initials on a colour drawn from the seed.
import { useState } from "react";
import { faviconUrl } from "../lib/api";
import { avatarColors } from "../lib/archive";
import { cn } from "./ui";

export function Avatar({
  seed,
  initials,
  domain,
  size = 36,
  className,
}: {
  seed: string;
  initials: string;
  domain?: string;
  size?: number;
  className?: string;
}) {
  // Once the icon failed, this avatar shows initials for the rest of its life.
  const [failed, setFailed] = useState(false);
  const showIcon = !failed && !!domain && domain.includes(".");
  const colors = avatarColors(seed);
  return (
    <span
      aria-hidden
      className={cn("inline-flex shrink-0 select-none items-center justify-center overflow-hidden rounded-full font-semibold", className)}
      style={{
        width: size,
        height: size,
        fontSize: Math.round(size * 0.38),
        ...(showIcon ? { background: "#fff" } : colors),
      }}
      data-avatar={showIcon ? "icon" : "initials"}
    >
      {showIcon ? (
        <img
          src={faviconUrl(domain!)}
          alt=""
          loading="lazy"
          className="size-[70%] object-contain"
          onError={() => setFailed(true)}
        />
      ) : (
        initials
      )}
    </span>
  );
}
