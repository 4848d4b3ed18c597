// Helpers for the text tables.

export const known = (value) => value !== null && value !== undefined;

// A display name from a table, or the key itself when the table has none.
export const nameOf = (names, key) => (Object.prototype.hasOwnProperty.call(names, key) ? names[key] : key);
