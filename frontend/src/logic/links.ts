// Turning pasted or dropped text into the links to extract.

const URL_RE = /https?:\/\/[^\s"'<>]+/gi;

/** Web links found in `text`, in order, without duplicates; trailing punctuation is not part of a link. */
export function extractLinks(text: string): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const m of text.matchAll(URL_RE)) {
    let url = m[0].replace(/[),.;:!?，。；：！？）】」]+$/u, '');
    try {
      url = new URL(url).toString();
    } catch {
      continue;
    }
    if (!seen.has(url)) {
      seen.add(url);
      out.push(url);
    }
  }
  return out;
}

/** Local file paths from dropped data: "file://" entries of a URI list, or absolute paths one per line. */
export function droppedPaths(uriList: string, plain: string): string[] {
  const out: string[] = [];
  const add = (p: string) => {
    if (p && !out.includes(p)) out.push(p);
  };
  for (const line of uriList.split(/\r?\n/)) {
    const s = line.trim();
    if (!s || s.startsWith('#')) continue;
    if (s.startsWith('file://')) {
      try {
        add(decodeURIComponent(new URL(s).pathname));
      } catch {
        // Not a usable file address.
      }
    }
  }
  if (out.length === 0) {
    for (const line of plain.split(/\r?\n/)) {
      const s = line.trim();
      if (s.startsWith('/')) add(s);
      else if (s.startsWith('file://')) {
        try {
          add(decodeURIComponent(new URL(s).pathname));
        } catch {
          // Ignored.
        }
      }
    }
  }
  return out;
}
