// A person's picture, or their initial on a colour derived from the name, so
// that the same person looks the same everywhere without a stored colour.

export const PERSON_COLORS: readonly string[] = [
  'oklch(0.65 0.14 30)',
  'oklch(0.65 0.14 60)',
  'oklch(0.70 0.14 90)',
  'oklch(0.65 0.14 150)',
  'oklch(0.60 0.14 210)',
  'oklch(0.60 0.16 250)',
  'oklch(0.60 0.16 280)',
  'oklch(0.60 0.16 310)',
];

export function personColor(name: string | null | undefined): string {
  const text = name ?? '';
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return PERSON_COLORS[Math.abs(h) % PERSON_COLORS.length];
}

export function initialOf(name: string | null | undefined): string {
  const first = Array.from(name ?? '')[0];
  return first ? first.toUpperCase() : '';
}

export function Avatar({
  name,
  avatarUrl,
  size = 22,
  circle = false,
}: {
  name?: string | null;
  avatarUrl?: string | null;
  size?: number;
  circle?: boolean;
}) {
  const radius = circle ? size / 2 : 0.3 * size;
  if (avatarUrl) {
    return (
      <img
        src={avatarUrl}
        alt=""
        width={size}
        height={size}
        style={{ width: size, height: size, borderRadius: radius, objectFit: 'cover', display: 'block', flex: 'none' }}
      />
    );
  }
  return (
    <span
      className="tq-avatar"
      aria-hidden="true"
      style={{
        width: size,
        height: size,
        borderRadius: radius,
        background: personColor(name),
        color: '#fff',
        fontWeight: 600,
        fontSize: 0.48 * size,
        lineHeight: `${size}px`,
        textAlign: 'center',
        display: 'inline-block',
        flex: 'none',
        userSelect: 'none',
      }}
    >
      {initialOf(name)}
    </span>
  );
}
