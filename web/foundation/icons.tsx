// The stroke icon family on a 16 x 16 grid, drawn in the current text colour.
import type { ReactNode, SVGProps } from "react";

export interface IconProps extends Omit<SVGProps<SVGSVGElement>, "ref"> {
  size?: number;
}

export const flamePath =
  "M8 1.5c.4 2.2 1.9 3.3 3.1 4.6C12.4 7.5 13 8.9 13 10.3 13 13 10.8 15 8 15s-5-2-5-4.7c0-1.6.7-2.8 1.5-3.7.2 1 .8 1.8 1.6 2.2C6 7 6.6 4.5 8 1.5z";

export function Icon({ size = 12, children, ...rest }: IconProps & { children?: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      {...rest}
    >
      {children}
    </svg>
  );
}

// Marks inside filled shapes read on both themes.
const contrast = { stroke: "var(--icon-contrast, #fff)" } as const;
const filled = { fill: "currentColor", stroke: "none" } as const;

const icon = (draw: () => ReactNode) => (props: IconProps) => <Icon {...props}>{draw()}</Icon>;

export function FlameIcon({ filled: solid = false, ...props }: IconProps & { filled?: boolean }) {
  return (
    <Icon {...props}>
      <path d={flamePath} {...(solid ? filled : {})} />
    </Icon>
  );
}

export function WarningIcon({ filled: solid = true, ...props }: IconProps & { filled?: boolean }) {
  return (
    <Icon {...props}>
      <path d="M8 2 14.5 13.5h-13Z" {...(solid ? filled : {})} />
      <path d="M8 6.5v3M8 11.6v.1" style={solid ? contrast : undefined} />
    </Icon>
  );
}

export const ChevronRightIcon = icon(() => <path d="m6 3.5 4.5 4.5L6 12.5" />);
export const ChevronLeftIcon = icon(() => <path d="M10 3.5 5.5 8l4.5 4.5" />);
export const ChevronDownIcon = icon(() => <path d="M3.5 6 8 10.5 12.5 6" />);
export const SyncIcon = icon(() => (
  <>
    <path d="M13 7A5 5 0 0 0 3.8 5.2M3 9a5 5 0 0 0 9.2 1.8" />
    <path d="M3.5 2.5v2.8h2.8M12.5 13.5v-2.8H9.7" />
  </>
));
export const SwapIcon = icon(() => <path d="M2.5 5.5h10m-2.5-2.5 2.5 2.5L10 8M13.5 10.5h-10M6 8l-2.5 2.5L6 13" />);
export const UserIcon = icon(() => (
  <>
    <circle cx="8" cy="8" r="6.5" />
    <circle cx="8" cy="6.5" r="2" />
    <path d="M4.5 12.5c.9-1.6 2.1-2.3 3.5-2.3s2.6.7 3.5 2.3" />
  </>
));
export const DeviceIcon = icon(() => (
  <>
    <rect x="2" y="2.5" width="12" height="8.5" rx="1.5" />
    <path d="M5.5 14h5M8 11v3" />
  </>
));
export const LeafIcon = icon(() => (
  <>
    <path d="M13.5 2.5C7 2.5 3 5.5 3 10c0 1.4.5 2.6 1.3 3.4 4.8 0 9.2-3.2 9.2-10.9Z" {...filled} />
    <path d="M3 13.5 9 7.5" style={contrast} />
  </>
));
export const CalendarIcon = icon(() => (
  <>
    <rect x="2" y="3" width="12" height="11" rx="2" />
    <path d="M2 6.5h12M5.5 1.5v3M10.5 1.5v3" />
  </>
));
export const RefreshIcon = icon(() => (
  <>
    <path d="M13 8a5 5 0 1 1-1.5-3.6" />
    <path d="M12 1.8v3h-3" />
  </>
));
export const DownloadIcon = icon(() => <path d="M8 2v8M4.8 7 8 10.2 11.2 7M2.5 10.5v2a1.5 1.5 0 0 0 1.5 1.5h8a1.5 1.5 0 0 0 1.5-1.5v-2" />);
export const TerminalIcon = icon(() => (
  <>
    <rect x="1.5" y="2.5" width="13" height="11" rx="2" />
    <path d="m4.5 6 2 2-2 2M8.5 10.5h3" />
  </>
));
export const CurrencyIcon = icon(() => (
  <>
    <circle cx="8" cy="8" r="6.5" />
    <path d="M10 5.6C9.6 5 8.9 4.7 8 4.7c-1.2 0-2 .6-2 1.5 0 2.1 4 1.1 4 3.4 0 .9-.8 1.6-2 1.6-.9 0-1.7-.4-2.1-1M8 3.5v1.2M8 11.2v1.3" />
  </>
));
export const CloseIcon = icon(() => <path d="m4 4 8 8M12 4l-8 8" />);
export const BulbIcon = icon(() => (
  <>
    <path d="M8 1.5a4.5 4.5 0 0 0-2.6 8.2c.4.3.6.7.6 1.2V11.5h4v-.6c0-.5.2-.9.6-1.2A4.5 4.5 0 0 0 8 1.5Z" {...filled} />
    <path d="M6 14h4" />
  </>
));
export const CheckCircleIcon = icon(() => (
  <>
    <circle cx="8" cy="8" r="7" {...filled} />
    <path d="m5 8.2 2 2 4-4.2" style={contrast} />
  </>
));
export const ArrowUpCircleIcon = icon(() => (
  <>
    <circle cx="8" cy="8" r="7" {...filled} />
    <path d="M5.8 10.2 10.2 5.8M6.5 5.8h3.7v3.7" style={contrast} />
  </>
));
export const InfoIcon = icon(() => (
  <>
    <circle cx="8" cy="8" r="6.5" />
    <path d="M8 7.2v4M8 4.8v.1" />
  </>
));
export const AlertCircleIcon = icon(() => (
  <>
    <circle cx="8" cy="8" r="6.5" />
    <path d="M8 4.8v4M8 11.2v.1" />
  </>
));
export const OctagonIcon = icon(() => <path d="M5.3 1.5h5.4l3.8 3.8v5.4l-3.8 3.8H5.3l-3.8-3.8V5.3Z" />);
export const ArrowUpRightIcon = icon(() => <path d="M4.5 11.5 11.5 4.5M5.5 4.5h6v6" />);
export const ArrowDownRightIcon = icon(() => <path d="m4.5 4.5 7 7M11.5 5.5v6h-6" />);
export const ArrowRightIcon = icon(() => <path d="M2.5 8h11M9.5 4l4 4-4 4" />);
export const NoKeyIcon = icon(() => (
  <>
    <circle cx="5.5" cy="8" r="2.8" />
    <path d="M8.3 8h5.2M11.5 8v2M2 2l12 12" />
  </>
));
export const PendingUserIcon = icon(() => (
  <>
    <circle cx="8" cy="8" r="6.5" strokeDasharray="2 2" />
    <circle cx="8" cy="6.5" r="2" />
    <path d="M4.5 12.5c.9-1.6 2.1-2.3 3.5-2.3s2.6.7 3.5 2.3" />
  </>
));
export const InboxIcon = icon(() => <path d="M1.5 9 3.6 3.5h8.8L14.5 9v3a1.5 1.5 0 0 1-1.5 1.5H3A1.5 1.5 0 0 1 1.5 12ZM1.5 9h3.5l1 2h4l1-2h3.5" />);
export const MoreIcon = icon(() => (
  <>
    <circle cx="3.5" cy="8" r="1.3" {...filled} />
    <circle cx="8" cy="8" r="1.3" {...filled} />
    <circle cx="12.5" cy="8" r="1.3" {...filled} />
  </>
));
export const PencilIcon = icon(() => <path d="M9.8 3.2 12.8 6.2 6 13H3v-3ZM3 14.5h10" />);
export const CheckIcon = icon(() => <path d="m3 8.5 3.2 3.2L13 4.8" />);
export const CopyIcon = icon(() => (
  <>
    <rect x="5.5" y="5.5" width="8.5" height="8.5" rx="1.5" />
    <path d="M10.5 5.5V3.5A1.5 1.5 0 0 0 9 2H3.5A1.5 1.5 0 0 0 2 3.5V9a1.5 1.5 0 0 0 1.5 1.5h2" />
  </>
));
