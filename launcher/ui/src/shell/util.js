// Small pieces the flows share.

// The words of a failure: an Error's message, a host text, or a command's error record.
export function errorText(error) {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return error?.message ?? JSON.stringify(error);
}

// A wrapped call whose bridge may also throw: both end as {status: 'error', error}.
export async function answerOf(call) {
  try {
    return await call();
  } catch (error) {
    return { status: 'error', error: { message: errorText(error), kind: null } };
  }
}

// Writes text to the clipboard; on success the record reads "copied" for 2 s. A failed write
// changes nothing.
export async function copyWithFeedback(ctx, record, text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    return;
  }
  record.copied = true;
  ctx.render();
  setTimeout(() => {
    record.copied = false;
    ctx.render();
  }, 2000);
}
