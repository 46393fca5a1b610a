/*
 * Draws the player's current picture into a GL layer and presents the result. Each render makes
 * the layer's context current, clears it to black, and, if the item hands over a picture, uploads
 * that as an RGBA texture and draws it on one quad. The program and texture are made with the
 * first picture and then reused, so later calls need a context where those names still exist. With
 * no picture the black frame is presented all the same.
 */
#include <GLES2/gl2.h>

#include <vector>

#include "platform/gl_layer.h"
#include "platform/log.h"
#include "platform/queue_player.h"

namespace platform {

namespace {

const char* kVertex =
    "attribute vec2 aPos;\n"
    "attribute vec2 aTex;\n"
    "varying vec2 vTex;\n"
    "void main() { gl_Position = vec4(aPos, 0.0, 1.0); vTex = aTex; }\n";
const char* kFragment =
    "precision mediump float;\n"
    "varying vec2 vTex;\n"
    "uniform sampler2D uTex;\n"
    "void main() { gl_FragColor = texture2D(uTex, vTex); }\n";

// A shader that fails to compile is deleted here, so callers just test for 0.
GLuint compile(GLenum type, const char* src) {
  GLuint s = glCreateShader(type);
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

}  // namespace

PlayerLayer::~PlayerLayer() = default;  // GL objects go with the layer's context

int PlayerLayer::render(GlLayer& layer) {
  if (!layer.makeCurrent()) return -1;
  layer.bindDrawable();
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  auto item = player_ ? player_->currentItem() : nullptr;
  if (item && item->copyCurrentPicture(rgba, w, h) && w > 0 && h > 0) {
    if (!program_) {
      GLuint vs = compile(GL_VERTEX_SHADER, kVertex);
      GLuint fs = compile(GL_FRAGMENT_SHADER, kFragment);
      if (!vs || !fs) return -1;
      program_ = glCreateProgram();
      glAttachShader(program_, vs);
      glAttachShader(program_, fs);
      glBindAttribLocation(program_, 0, "aPos");
      glBindAttribLocation(program_, 1, "aTex");
      glLinkProgram(program_);
      // The shaders are attached, so GL keeps them until the program itself is deleted.
      glDeleteShader(vs);
      glDeleteShader(fs);
      GLint ok = 0;
      glGetProgramiv(program_, GL_LINK_STATUS, &ok);
      if (!ok) {
        glDeleteProgram(program_);
        // Back to 0, so that the next render builds the program again.
        program_ = 0;
        return -1;
      }
      glGenTextures(1, &texture_);
    }
    glBindTexture(GL_TEXTURE_2D, texture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // GLES2 samples a texture whose sides are not powers of two only with edge clamping and no
    // mipmaps.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    int vx = 0, vy = 0, vw = layer.width(), vh = layer.height();
    if (gravity_ == VideoGravity::kResizeAspect) {
      // Fit inside the layer, aspect ratio kept, centred (the rest stays black).
      if (static_cast<int64_t>(w) * layer.height() > static_cast<int64_t>(h) * layer.width()) {
        // A 1920x1080 picture in a 1000x1000 layer gets vh = 1000 * 1080 / 1920 = 562 and vy =
        // 219.
        vh = static_cast<int>(static_cast<int64_t>(layer.width()) * h / w);
        vy = (layer.height() - vh) / 2;
      } else {
        vw = static_cast<int>(static_cast<int64_t>(layer.height()) * w / h);
        vx = (layer.width() - vw) / 2;
      }
    }
    glViewport(vx, vy, vw, vh);
    // The picture's first row at the top.
    const GLfloat quad[] = {-1, 1, 0, 0, -1, -1, 0, 1, 1, 1, 1, 0, 1, -1, 1, 1};
    glUseProgram(program_);
    glUniform1i(glGetUniformLocation(program_, "uTex"), 0);
    // With no buffer bound, the attribute pointers below are read as addresses in client memory.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), quad);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), quad + 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    ++presented_;
  }
  return layer.present();
}

}  // namespace platform
