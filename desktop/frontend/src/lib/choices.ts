// Choices the interface remembers on this device ("don't ask again", the files view):
// plain texts in the page's storage, which may be missing or full.

export function storedChoice(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storeChoice(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A full or missing storage only forgets the choice.
  }
}
