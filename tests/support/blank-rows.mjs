// How many pixel rows of a picture in a row carry no text: the tallest such band. Text is any
// pixel darker than 160 in every channel. Decoded in a Chromium page, which reads PNG.

/**
 * The height of the tallest band of rows without text in `png` (a Buffer), or in the part
 * `clip` ({ x, y, width, height } in pixels) of it, read in `page`.
 */
export function tallestBlankBand(page, png, clip = null) {
  return page.evaluate(
    async ([base64, part]) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const whole = { x: 0, y: 0, width: bitmap.width, height: bitmap.height };
      const { x, y, width: w, height: h } = part ?? whole;
      const canvas = new OffscreenCanvas(Math.round(w), Math.round(h));
      const context = canvas.getContext("2d");
      context.drawImage(bitmap, -Math.round(x), -Math.round(y));
      const { data, width, height } = context.getImageData(0, 0, canvas.width, canvas.height);
      let run = 0;
      let longest = 0;
      for (let row = 0; row < height; row += 1) {
        let ink = false;
        for (let column = 0; column < width && !ink; column += 1) {
          const at = (row * width + column) * 4;
          ink = Math.max(data[at], data[at + 1], data[at + 2]) < 160;
        }
        run = ink ? 0 : run + 1;
        longest = Math.max(longest, run);
      }
      return longest;
    },
    [png.toString("base64"), clip],
  );
}
