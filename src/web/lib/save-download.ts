// Hands bytes made in the page to the host as a download (the shell puts it
// in the person's Downloads folder).

/**
 * The webview reads an object URL after the click that started the download
 * returns; revoking it at once can cancel the download before it has the
 * bytes, so the URL lives on for a while.
 */
export const DOWNLOAD_URL_GRACE_MS = 30_000;

export function saveAsDownload(fileName: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  a.rel = 'noopener';
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_GRACE_MS);
}
