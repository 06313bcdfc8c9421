// One-colour marks of the coding assistants, and a monogram for any provider without one.
// The marks are our own simple glyphs, sized to each provider's view box.

export interface ProviderLogo {
  viewBox: string;
  d: string | readonly string[];
  transform?: string;
  fillRule?: "nonzero";
  stroke?: number;
}

export const providerLogoTable: Readonly<Record<string, ProviderLogo>> = {
  claude: {
    viewBox: "0 0 100 100",
    d: "M50 4 55 38 73 10 62 42 90 27 65 49 96 50 65 55 90 73 62 60 73 90 55 64 50 96 45 64 27 90 38 60 10 73 35 55 4 50 35 45 10 27 38 42 27 10 45 38Z",
  },
  codex: { viewBox: "0 0 100 100", d: "M50 6 88 28V72L50 94 12 72V28ZM50 26 29 38V62L50 74 71 62V38Z" },
  gemini: { viewBox: "0 0 100 100", d: "M50 4C53 32 68 47 96 50 68 53 53 68 50 96 47 68 32 53 4 50 32 47 47 32 50 4Z" },
  copilot: {
    viewBox: "0 0 100 100",
    d: "M14 28H86A10 10 0 0 1 96 38V64A10 10 0 0 1 86 74H14A10 10 0 0 1 4 64V38A10 10 0 0 1 14 28ZM20 40V62H42V40ZM58 40V62H80V40Z",
  },
  kimi: { viewBox: "0 0 24 24", d: "M5 4.5H8.2V11L13.8 4.5H18L11.8 11.6 18.4 20H14.2L8.2 12.6V20H5Z", transform: "translate(0 -0.56)" },
  antigravity: { viewBox: "0 0 100 100", d: "M50 8 92 90H70L50 48 30 90H8Z" },
  cursor: { viewBox: "0 0 100 100", d: "M50 6 90 28V72L50 94 10 72V28ZM50 22 24 36 50 52 76 36Z" },
  zai: { viewBox: "0 0 100 100", d: ["M14 12H86V28H14Z", "M66 28H88L34 72H12Z", "M14 72H86V88H14Z"] },
  grok: { viewBox: "0 0 24 24", d: "M3 12A9 9 0 1 1 21 12 9 9 0 1 1 3 12ZM6.2 16.4 16.4 6.2 17.8 7.6 7.6 17.8Z" },
  clinepass: {
    viewBox: "0 0 466.73 487.04",
    d: "M233 36C276 36 296 58 296 88H356C398 88 428 118 428 160V380C428 422 398 452 356 452H111C69 452 39 422 39 380V160C39 118 69 88 111 88H170C170 58 190 36 233 36ZM130 260A32 32 0 1 0 194 260 32 32 0 1 0 130 260ZM273 260A32 32 0 1 0 337 260 32 32 0 1 0 273 260Z",
  },
  commandcode: { viewBox: "0 0 100 100", d: "M24 28 48 50 24 72M56 74H80", stroke: 9 },
  devin: { viewBox: "0 0 24 24", d: "M4 3.5H11.5A8.5 8.5 0 0 1 11.5 20.5H4ZM8 7.5V16.5H11.5A4.5 4.5 0 0 0 11.5 7.5Z" },
  opencode: { viewBox: "0 0 100 100", d: "M80 88H20V12H80V88ZM35 27H65V72H35V27Z" },
  kilo: {
    viewBox: "0 0 40 40",
    d: "M0 0H40V36H0ZM8 6V30H13V21L21 30H28L18 18 27 6H20L13 15V6Z",
    transform: "scale(0.75) translate(5, 6.5)",
  },
  kiro: {
    viewBox: "0 0 48.000000 48.000000",
    d: "M240 440C340 440 400 370 400 270V60L350 100 300 60 240 100 180 60 130 100 80 60V270C80 370 140 440 240 440ZM170 290A25 25 0 1 0 220 290 25 25 0 1 0 170 290ZM260 290A25 25 0 1 0 310 290 25 25 0 1 0 260 290Z",
    transform: "translate(0.000000,48.000000) scale(0.100000,-0.100000)",
  },
  factory: {
    viewBox: "0 0 100 100",
    d: "M42 8H58V92H42ZM8 42H92V58H8ZM26 15 85 74 74 85 15 26ZM74 15 85 26 26 85 15 74Z",
    fillRule: "nonzero",
  },
  qwencloud: {
    viewBox: "0 0 200 200",
    d: ["M100 20 170 60V140L100 180 30 140V60ZM100 50 60 73V127L100 150 140 127V73Z", "M85 100A15 15 0 1 0 115 100 15 15 0 1 0 85 100Z"],
  },
  ibmbob: {
    viewBox: "0 0 32 32",
    d: ["M4 5H28V8H4Z", "M4 10H28V13H4Z", "M8 15H24V18H8Z", "M4 20H28V23H4Z", "M4 25H28V28H4Z"],
    fillRule: "nonzero",
  },
};

export const logoAliases: Readonly<Record<string, string>> = {
  openai: "codex",
  azureopenai: "codex",
  githubcopilot: "copilot",
  googlegemini: "gemini",
  moonshot: "kimi",
  kimicode: "kimi",
  "kilo-code": "kilo",
  "ibm-bob": "ibmbob",
  "command-code": "commandcode",
  "cursor-agent": "cursor",
  droid: "factory",
  qwen: "qwencloud",
};

const own = (table: object, key: string) => Object.prototype.hasOwnProperty.call(table, key);

export function logoFor(id: string): ProviderLogo | undefined {
  const key = id.trim().toLowerCase();
  if (own(providerLogoTable, key)) return providerLogoTable[key];
  if (own(logoAliases, key)) return providerLogoTable[logoAliases[key]!];
  return undefined;
}

const fnvOffsetBasis = 14695981039346656037n;
const fnvPrime = 1099511628211n;
const mask64 = (1n << 64n) - 1n;

export function fnv1a64(text: string): bigint {
  let hash = fnvOffsetBasis;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= BigInt(byte);
    hash = (hash * fnvPrime) & mask64;
  }
  return hash;
}

export function monogramInitials(text: string): string {
  const pieces = text.split(/[^A-Za-z0-9]+/).filter(Boolean);
  const initials =
    pieces.length >= 2 ? pieces[0]![0]! + pieces[1]![0]! : text.replace(/[^A-Za-z0-9]/g, "").slice(0, 2);
  return initials.toUpperCase();
}

/** The quarter turns, arm length and dot side of a provider's monogram. */
export function monogramShape(id: string): { turns: number; arm: number; dotRight: boolean } {
  const h = fnv1a64(id.trim().toLowerCase());
  return { turns: Number(h & 3n), arm: 16 + Number((h >> 2n) % 9n), dotRight: ((h >> 6n) & 1n) === 1n };
}

export function MonogramAvatar({ id, size }: { id: string; size: number }) {
  const { turns, arm, dotRight } = monogramShape(id);
  const initials = monogramInitials(id) || "?";
  return (
    <svg width={size} height={size} viewBox="0 0 128 128" aria-hidden="true">
      <g
        fill="none"
        stroke="currentColor"
        strokeWidth="8"
        strokeLinecap="round"
        strokeLinejoin="round"
        transform={`rotate(${-90 * turns} 64 64)`}
      >
        <path d={`M25 65V46C25 33 33 25 46 25H${46 + arm}`} />
        <path d={`M103 63V82C103 95 95 103 82 103H${82 - arm}`} />
      </g>
      <circle cx={dotRight ? 103 : 25} cy={dotRight ? 63 : 65} r="5" fill="currentColor" />
      <text
        x="64"
        y="64"
        textAnchor="middle"
        dominantBaseline="central"
        fill="currentColor"
        fontFamily="'Segoe UI', system-ui, sans-serif"
        fontWeight="700"
        fontSize={initials.length === 1 ? 47 : 39}
        letterSpacing="-1.2"
      >
        {initials}
      </text>
    </svg>
  );
}

export function ProviderLogo({ id, size }: { id: string; size: number }) {
  const logo = logoFor(id);
  if (!logo) return <MonogramAvatar id={id} size={size} />;
  const paths = typeof logo.d === "string" ? [logo.d] : logo.d;
  const paint =
    logo.stroke !== undefined
      ? { fill: "none", stroke: "currentColor", strokeWidth: logo.stroke, strokeLinecap: "round", strokeLinejoin: "round" } as const
      : { fill: "currentColor", fillRule: logo.fillRule ?? "evenodd" } as const;
  return (
    <svg width={size} height={size} viewBox={logo.viewBox} aria-hidden="true">
      {paths.map((d, i) => (
        <path key={i} d={d} transform={logo.transform} {...paint} />
      ))}
    </svg>
  );
}
