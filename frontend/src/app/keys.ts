// Arrow keys inside a group that is a single stop for the Tab key (tabs, a
// gallery of choices): the arrows, Home and End move the focus among its items.

/**
 * Moves the focus to another item (matching `selector`) of the group the key
 * event reached, and returns it; returns null for other keys. Left and right
 * follow the reading direction, so that in right-to-left text the left arrow
 * goes on to the next item.
 */
export function moveFocus(e: KeyboardEvent, selector: string): HTMLElement | null {
  const group = e.currentTarget as HTMLElement | null;
  if (!group || e.altKey || e.ctrlKey || e.metaKey) return null;
  const items = Array.from(group.querySelectorAll<HTMLElement>(selector)).filter((el) => !el.hasAttribute('disabled'));
  const at = items.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return null;
  const rtl = getComputedStyle(group).direction === 'rtl';
  let next: number;
  switch (e.key) {
    case 'ArrowRight':
      next = at + (rtl ? -1 : 1);
      break;
    case 'ArrowLeft':
      next = at + (rtl ? 1 : -1);
      break;
    case 'ArrowDown':
      next = at + 1;
      break;
    case 'ArrowUp':
      next = at - 1;
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = items.length - 1;
      break;
    default:
      return null;
  }
  e.preventDefault();
  const item = items[(next + items.length) % items.length];
  item.focus();
  return item;
}
